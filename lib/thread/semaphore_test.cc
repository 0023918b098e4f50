/*
 * Tests Semaphore as a lock and as a signal, together with the tracing around it. The traced
 * macros report each request, grant and release to the debug log, to an in-memory history, or to
 * both, depending on the debug flags, and hold timing is switched separately. The first tests
 * compare exact log lines and history records; the later ones run threads against p(), pr(), v()
 * and the promotion calls. The constructor's first two arguments set the starting state: (1, 0) is
 * free, (0, 0) is held exclusively and (0, 3) is held by three readers.
 */
#include "lib/thread/sync_event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace {

// A default printer over a log file with the given debug flags.
class LockTraceTest : public LogCaptureTest {
 protected:
  LockTraceTest() : LogCaptureTest("semaphore_test") {}
};

// Builds an expected line from the same format text as the trace. The final newline is dropped
// because lines() gives the lines without it.
std::string fmt(const char* format, const char* fn, int line, const char* name, const char* state,
                int readers) {
  char buf[1024];
  snprintf(buf, sizeof buf, format, fn, line, name, state, readers);
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST_F(LockTraceTest, LockAndReleasePrintThreeLines) {
  useFlags(D_ALWAYS | D_LOCK);
  struct Case {
    bool write;
    const char* attempt;
    const char* got;
    const char* held_state;
    int held_readers;
  } cases[] = {
      {false,
       "LOCK: (%s, %d) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
       "%s, %d : Got %s read lock.  state = %s, %d shared locks\n", "Shared Lock", 1},
      {true,
       "LOCK: (%s, %d) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
       "%s, %d : Got %s write lock.  state = %s, %d shared locks\n", "Locked Exclusive", 0},
  };
  const char* release = "LOCK: (%s, %d) Releasing lock on %s.  state = %s, %d shared locks\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write ? "write" : "read");
    // The log keeps growing over the cases, so only the lines added after this point are compared.
    size_t before = lines().size();
    Semaphore sem(1, 0, SEM_DEFAULT);
    int line = 0;
    // Each lock call shares its line with the line number it is traced with.
    // clang-format off
    if (c.write) {
      line = __LINE__; MV_WRITE_LOCK(sem, "TestLock");
    } else {
      line = __LINE__; MV_READ_LOCK(sem, "TestLock");
    }
    int rline = __LINE__; MV_RELEASE_LOCK(sem, "TestLock");
    // clang-format on
    const char* fn = __PRETTY_FUNCTION__;
    // The attempt shows the state before the lock is taken and the other two show the held state.
    // The release line is therefore written before the lock is let go, and only sem.state() shows
    // Unlocked.
    std::vector<std::string> expected = {
        fmt(c.attempt, fn, line, "TestLock", "Unlocked", 0),
        fmt(c.got, fn, line, "TestLock", c.held_state, c.held_readers),
        fmt(release, fn, rline, "TestLock", c.held_state, c.held_readers),
    };
    std::vector<std::string> got = lines();
    ASSERT_EQ(before + 3, got.size());
    EXPECT_EQ(expected, std::vector<std::string>(got.begin() + before, got.end()));
    EXPECT_STREQ("Unlocked", sem.state());
  }
}

TEST_F(LockTraceTest, NullNameStandsForTheFunction) {
  useFlags(D_ALWAYS | D_LOCK);
  Semaphore sem;
  // clang-format off
  int line = __LINE__; MV_READ_LOCK(sem, nullptr);
  // clang-format on
  sem.v();
  const char* fn = __PRETTY_FUNCTION__;
  std::vector<std::string> got = lines();
  // Only the attempt and the grant are logged, as the plain v() is not traced. The function's name
  // fills both the function and the lock name places.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(fmt("LOCK: (%s, %d) Attempting to lock %s for read.  Current state is %s, %d shared "
                "locks\n",
                fn, line, fn, "Unlocked", 0),
            got[0]);
}

TEST_F(LockTraceTest, HistoryAloneRecordsWithoutPrinting) {
  useFlags(D_ALWAYS | D_LOCK_HISTORY);
  Semaphore sem;
  // The total also counts records made earlier in the process, so the test looks at the
  // difference.
  unsigned long before = lock_history_total();
  MV_READ_LOCK(sem, "Quiet");
  MV_RELEASE_LOCK(sem, "Quiet");
  EXPECT_TRUE(lines().empty());
  ASSERT_EQ(before + 3, lock_history_total());
  LockRecord r[3];
  // The latest records come back oldest first: request, hold, release. Type 0 marks the read lock
  // and 2 the release.
  ASSERT_EQ(3, lock_history_records(r, 3));
  struct Want {
    LockState state;
    int type;
  } want[] = {{LOCK_REQUEST, 0}, {LOCK_HOLD, 0}, {LOCK_RELEASE, 2}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].state, r[i].state);
    EXPECT_EQ(want[i].type, r[i].type);
    EXPECT_EQ(sem.lock_id(), r[i].lock_id);
    EXPECT_STREQ("Quiet", r[i].name);
  }
}

TEST_F(LockTraceTest, BlockedThreadShowsAsRequesting) {
  useFlags(D_ALWAYS | D_LOCK_HISTORY);
  Semaphore sem;
  MV_WRITE_LOCK(sem, "Busy");
  std::thread reader([&] {
    MV_READ_LOCK(sem, "Busy");
    MV_RELEASE_LOCK(sem, "Busy");
  });
  // The writer's own latest record is a hold, so a read request in last place can only be the
  // reader's. It stays last while the reader is blocked, because the hold is recorded once the
  // lock is granted.
  auto last_is_request = [&] {
    LockRecord r;
    return lock_history_records(&r, 1) == 1 && r.state == LOCK_REQUEST && r.type == 0 &&
           r.lock_id == sem.lock_id();
  };
  // EXPECT rather than ASSERT, so that a failure still goes on to release the lock and join the
  // reader.
  EXPECT_TRUE(eventually(last_is_request));
  MV_RELEASE_LOCK(sem, "Busy");
  reader.join();
}

TEST_F(LockTraceTest, ConfigurationLockHasItsShortForm) {
  useFlags(D_ALWAYS | D_LOCK);
  Semaphore sem;
  traced_config_read_lock(sem, "fn");
  traced_config_release(sem, "fn");
  traced_config_write_lock(sem, "fn");
  traced_config_release(sem, "fn");
  // Unlike the general form, the release line here reports the state after the release, and the
  // write lines leave out the number of shared locks.
  std::vector<std::string> expected = {
      "LOCK: fn: Attempting to lock Configuration for read, (Current state is Unlocked)",
      "fn: Got Configuration read lock, (Current state is Shared Lock, shared locks = 1)",
      "LOCK: fn: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)",
      "LOCK: fn: Attempting to lock Configuration for write, (Current state is Unlocked)",
      "fn: Got Configuration write lock, (Current state is Locked Exclusive)",
      "LOCK: fn: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)",
  };
  EXPECT_EQ(expected, lines());
}

// The longest traced hold, with its lock's name: nested holds are each
// timed, and nothing is kept while timing is off.
TEST(LockHoldTiming, LongestHoldAndItsName) {
  Semaphore a(1, 0, SEM_DEFAULT), b(1, 0, SEM_DEFAULT);
  // A value other than empty, so the check below proves that the call clears the name when no hold
  // was timed.
  std::string name = "x";
  lock_hold_timing(false);
  MV_WRITE_LOCK(a, "off");
  MV_RELEASE_LOCK(a, "off");
  lock_hold_timing(true);
  EXPECT_EQ(0, lock_hold_longest(&name));
  EXPECT_EQ("", name);
  {
    // The outer hold spans the inner one and the loop after it, so it must be the longest.
    MV_READ_GUARD(a, "outer");
    {
      MV_WRITE_GUARD(b, "inner");
    }
    // Held until the clock has moved on by a millisecond.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  // Holds are measured in nanoseconds: the loop lasts at least one millisecond, which is 1000000.
  EXPECT_GE(lock_hold_longest(&name), 1000000);
  EXPECT_EQ("outer", name);
  lock_hold_timing(false);
  MV_WRITE_LOCK(b, "after");
  MV_RELEASE_LOCK(b, "after");
  // The comma expression calls lock_hold_longest() to refill 'name' and then compares 'name'.
  // Switching the timing off keeps the old result, and the hold named "after" is not counted.
  EXPECT_EQ("outer", (lock_hold_longest(&name), name));
}

TEST(SemaphoreTest, HeldForReadersNeedsOneReleaseEach) {
  // Starts as if three readers were already inside, so the writer's p() can pass only after the
  // third v().
  Semaphore sem(0, 3, SEM_DEFAULT);
  EXPECT_STREQ("Shared Lock", sem.state());
  EXPECT_EQ(3, sem.reader_count());
  bool written = false;
  std::thread writer([&] {
    sem.p();
    written = true;
    sem.v();
  });
  sem.v();
  sem.v();
  EXPECT_EQ(1, sem.reader_count());
  sem.v();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_STREQ("Unlocked", sem.state());
}

TEST(SemaphoreTest, HeldSemaphoreServesAsASignal) {
  Semaphore done(0, 0, SEM_DEFAULT);
  EXPECT_STREQ("Locked Exclusive", done.state());
  int result = 0;
  std::thread worker([&] {
    result = 42;
    done.post_ready();
  });
  // The semaphore was created held, so p() cannot pass before post_ready(). That order also lets
  // 'result' be a plain int.
  done.p();  // waits for the worker's post
  EXPECT_EQ(42, result);
  worker.join();
}

TEST(SemaphoreTest, ReadersShareAndWritersExclude) {
  Semaphore sem;
  constexpr int kThreads = 4, kRounds = 2000;
  long counter = 0;
  long seen_sum = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        // Picks the writing rounds, offset by the thread number so that readers and writers mix.
        // Threads 0, 2 and 3 write 667 times each and thread 1 writes 666 times, 2667 in all.
        if ((r + i) % 3 == 0) {
          sem.p();
          ++counter;
          sem.v();
        } else {
          sem.pr();
          long c = counter;
          // The read lock is given up before p(), because a thread waiting to write while it still
          // holds a read lock would block itself. The copy in 'c' needs no lock.
          sem.v();
          sem.p();
          seen_sum += c >= 0;
          sem.v();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  long writes = 0;
  for (int i = 0; i < kThreads; ++i)
    for (int r = 0; r < kRounds; ++r) writes += (r + i) % 3 == 0;
  EXPECT_EQ(writes, counter);
  // Each reading round adds exactly one: 4 * 2000 - 2667 = 5333.
  EXPECT_EQ(static_cast<long>(kThreads) * kRounds - writes, seen_sum);
}

TEST(SemaphoreTest, PromoteUnderConcurrentReadersKeepsDataConsistent) {
  // Each thread reads under a read lock, promotes, and writes what it read
  // plus one. An atomic promotion means no increment is lost; a refused
  // one falls back to pr_promote, whose result says to read again.
  Semaphore sem;
  constexpr int kThreads = 4, kRounds = 500;
  long value = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        sem.pr();
        long seen = value;
        // When promote() returns 0 the lock never opened, so 'seen' is still current. Otherwise
        // pr_promote() gets the write lock, and its 0 means that another writer may have come in
        // between.
        if (sem.promote() != 0 && sem.pr_promote() == 0) seen = value;  // read again
        value = seen + 1;
        // Steps down to a read lock without letting a writer in, so 'value' can still be checked.
        // The v() below then releases that read lock.
        sem.demote();
        EXPECT_GE(value, seen + 1);
        sem.v();
      }
    });
  }
  for (auto& t : ts) t.join();
  // 4 * 500 = 2000; a lost increment would make the total smaller.
  EXPECT_EQ(static_cast<long>(kThreads) * kRounds, value);
  EXPECT_STREQ("Unlocked", sem.state());
}

}  // namespace
