/*
 * Exercises the collectors that turn argument words into null-terminated string lists or PROC_ID
 * lists, and the split of such identifiers into step and job names. A collector gets the address
 * of a cursor into the argument vector and, on success, leaves it on the first word it did not
 * take. The tests compare that position, the entries, the count and the terminator, then free the
 * list with the matching function. Sizes around 128 and 160 cover the points where a list has to
 * grow. The last test chains the stages as a command would.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/cmdutil.h"
#include "commands/cmdutil_platform.h"
#include "commands/cmdutil_testing.h"
#include "lib/util/mvstring.h"

namespace {

using cmdutil_testing::Args;
using cmdutil_testing::CapturedOutput;
using cmdutil_testing::entries;
using Words = std::vector<std::string>;

// Numbering starts at 1, so "h." with 3 gives h.1, h.2, h.3. The identifier tests depend on this,
// since job 0 is rejected.
Words numbered(const std::string& prefix, int n) {
  Words w;
  for (int i = 0; i < n; i++) w.push_back(prefix + std::to_string(i + 1));
  return w;
}

TEST(GetStringsTest, TakesWordsUpToTheNextOption) {
  struct Case {
    Words words;
    // The result is null only when there is no word at all. An option word in first place still
    // gives an allocated list that holds just the terminator.
    bool null_list;
    Words expect;
    int cursor;  // index the cursor ends on
  } cases[] = {
      {{"a", "b", "-x"}, false, {"a", "b"}, 2},
      {{"-x"}, false, {}, 0},  // empty but not null
      {{}, true, {}, 0},
      {{"a"}, false, {"a"}, 1},
      {{"a", "-", "b"}, false, {"a"}, 1},  // a lone "-" is an option word too
      {{"a", "", "b", "-h", "c"}, false, {"a", "", "b"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "words " << testing::PrintToString(c.words));
    for (int counted = 0; counted < 2; counted++) {
      SCOPED_TRACE(counted ? "GetStrings2" : "GetStrings");
      Args args(c.words);
      char** cursor = args.argv();
      // Starts at a value no count can have, so the check below proves that GetStrings2 wrote it.
      int len = -7;
      char** list = counted ? GetStrings2(&cursor, &len) : GetStrings(&cursor);
      EXPECT_EQ(c.null_list, list == nullptr);
      EXPECT_EQ(c.expect, entries(list));
      EXPECT_EQ(c.cursor, args.at(cursor));
      if (counted) {
        EXPECT_EQ(static_cast<int>(c.expect.size()), len);
      }
      // FreeStrings returns at once on null, which the row without words relies on.
      FreeStrings(list);
    }
  }
}

TEST(GetStringsTest, CopiesTheWords) {
  Args args({"alpha", "beta"});
  char** cursor = args.argv();
  char** list = GetStrings(&cursor);
  ASSERT_NE(nullptr, list);
  EXPECT_NE(args.argv()[0], list[0]);
  // Overwriting the argument after the call must not reach the list, which holds its own copy of
  // the text.
  args.argv()[0][0] = 'X';
  EXPECT_STREQ("alpha", list[0]);
  FreeStrings(list);
}

TEST(GetStringsTest, GrowsPastTheFirstRoomWithATerminatorAlways) {
  // The first room is 128 entries plus a terminator, and each growth adds 32. So 128 just fits,
  // 129 grows once, 160 fills that room, 161 grows a second time, and 300 needs six growths, to
  // 320.
  for (int n : {127, 128, 129, 160, 161, 300}) {
    SCOPED_TRACE(testing::Message() << n << " words");
    Words words = numbered("w", n);
    words.push_back("-next");
    Args args(words);
    char** cursor = args.argv();
    int len = 0;
    char** list = GetStrings2(&cursor, &len);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(n, len);
    EXPECT_EQ(n, args.at(cursor));
    Words got = entries(list);
    // The option word stopped the list and was not collected, so it leaves the expected words too.
    words.pop_back();
    EXPECT_EQ(words, got);
    EXPECT_EQ(nullptr, list[n]);
    FreeStrings(list);
  }
}

TEST(GetHostsTest, CompletesNamesOnlyWhenAsked) {
  Words words = {"node1", "node2.other.net", "-x"};
  {
    Args args(words);
    char** cursor = args.argv();
    char** list = GetHosts(&cursor, 0);
    EXPECT_EQ((Words{"node1", "node2.other.net"}), entries(list));
    EXPECT_EQ(2, args.at(cursor));
    FreeStrings(list);
  }
  // With completion every name is what adjustHostName makes of it.
  std::vector<std::string> adjusted;
  // The expected names come from adjustHostName itself, so the test does not depend on what it
  // makes of "node1". Index 2 is the option word and is left out.
  for (int i = 0; i < 2; i++) {
    string s(words[i].c_str());
    adjustHostName(s);
    adjusted.push_back(s.c_str());
  }
  EXPECT_EQ("node2.other.net", adjusted[1]);
  {
    Args args(words);
    char** cursor = args.argv();
    char** list = GetHosts(&cursor, 1);
    EXPECT_EQ(adjusted, entries(list));
    FreeStrings(list);
  }
  {
    Args args(words);
    char** cursor = args.argv();
    int len = 0;
    // GetHosts2 has no flag to turn completion off, so it must match GetHosts called with 1.
    char** list = GetHosts2(&cursor, &len);
    EXPECT_EQ(adjusted, entries(list));
    EXPECT_EQ(2, len);
    EXPECT_EQ(2, args.at(cursor));
    FreeStrings(list);
  }
  {
    Args args({});
    char** cursor = args.argv();
    int len = 5;
    // The count is reset before the check for an empty argument vector, so it becomes 0 even
    // though no list is made.
    EXPECT_EQ(nullptr, GetHosts2(&cursor, &len));
    EXPECT_EQ(0, len);
  }
}

// One expected or input identifier. A proc of -1 marks a whole job, 0 or more a step. The host
// text is borrowed and must outlive the record.
struct Id {
  int cluster;
  int proc;
  const char* host;  // null for none
};

// Renders each record as host/cluster/proc, for example "h/5/-1", so that a mismatch prints
// readably. It reads exactly n records and does not look for the terminator.
std::vector<std::string> describe(const PROC_ID* list, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    out.push_back(std::string(list[i].from_host != nullptr ? list[i].from_host : "(none)") + "/" +
                  std::to_string(list[i].cluster) + "/" + std::to_string(list[i].proc));
  }
  return out;
}

// Must keep the same text form as the overload above, because the tests compare the two results
// directly.
std::vector<std::string> describe(const std::vector<Id>& ids) {
  std::vector<std::string> out;
  for (const Id& i : ids) {
    out.push_back(std::string(i.host != nullptr ? i.host : "(none)") + "/" + std::to_string(i.cluster) + "/" +
                  std::to_string(i.proc));
  }
  return out;
}

TEST(GetProcs2Test, ConvertsIdentifiersUpToTheNextOption) {
  struct Case {
    Words words;
    int rc;
    std::vector<Id> expect;
    int cursor;
    const char* bad_word;  // the word of 2512-232, null for none
  } cases[] = {
      {{"h.5", "h.5.0", "sched.cl.net.12.3", "-x"},
       1,
       {{5, -1, "h"}, {5, 0, "h"}, {12, 3, "sched.cl.net"}},
       3,
       nullptr},
      {{"host.12.3@sched2.cl.net"}, 1, {{12, 3, "host"}}, 1, nullptr},
      {{"h.7@"}, 1, {{7, -1, "h"}}, 1, nullptr},
      {{"12", "12.3"}, 1, {{12, -1, nullptr}, {12, 3, nullptr}}, 2, nullptr},
      {{"-x"}, 1, {}, 0, nullptr},
      {{}, 1, {}, 0, nullptr},
      {{"h.5", "h.x"}, 0, {}, 0, "h.x"},
      {{"h.0"}, 0, {}, 0, "h.0"},      // job 0 would end the list
      {{"@@h.5"}, 0, {}, 0, "@@h.5"},  // leading at-signs stay
      {{"h.99999999999"}, 0, {}, 0, "h.99999999999"},
      {{""}, 0, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "words " << testing::PrintToString(c.words));
    CapturedOutput out;
    Args args(c.words);
    char** cursor = args.argv();
    // A non-null start value shows that the call resets the list itself. It is no valid pointer,
    // so it must be overwritten before FreeProcs sees it.
    PROC_ID* list = reinterpret_cast<PROC_ID*>(1);
    int n = -1;
    ASSERT_EQ(c.rc, GetProcs2(&cursor, &list, &n));
    if (c.rc == 1) {
      // Unlike the string collectors, no words at all still gives an allocated, empty list, so
      // success always comes with a pointer to free.
      ASSERT_NE(nullptr, list);
      EXPECT_EQ(static_cast<int>(c.expect.size()), n);
      EXPECT_EQ(describe(c.expect), describe(list, n));
      EXPECT_EQ(0, list[n].cluster);  // the terminator
      EXPECT_EQ(c.cursor, args.at(cursor));
      EXPECT_EQ("", out.text());
    } else {
      EXPECT_EQ(nullptr, list);
      EXPECT_EQ(0, n);
      // The message quotes the word after the cut. "@@h.5" appears whole because the cut skips
      // leading at-signs and finds no later one.
      EXPECT_EQ(std::string("tcmd: 2512-232 The format of character string specified \"") + c.bad_word +
                    "\" is not valid for a Morvane job or job step.\n",
                out.text());
    }
    FreeProcs(list);
  }
}

TEST(GetProcs2Test, CutsTheArgumentInPlace) {
  Args args({"host.12.3@more@text"});
  char** cursor = args.argv();
  PROC_ID* list = nullptr;
  int n = 0;
  ASSERT_EQ(1, GetProcs2(&cursor, &list, &n));
  // The cut writes a terminator over the first "@", so the caller's own argument is shortened and
  // the rest of it is no longer seen.
  EXPECT_STREQ("host.12.3", args.argv()[0]);
  FreeProcs(list);
}

TEST(GetProcs2Test, GrowsLikeTheStringLists) {
  // 128 fills the first room, 129 grows it once, and 200 grows it three times, to 224.
  for (int n : {128, 129, 200}) {
    SCOPED_TRACE(testing::Message() << n << " identifiers");
    Args args(numbered("h.", n));
    char** cursor = args.argv();
    PROC_ID* list = nullptr;
    int count = 0;
    ASSERT_EQ(1, GetProcs2(&cursor, &list, &count));
    ASSERT_EQ(n, count);
    for (int i = 0; i < n; i++) ASSERT_EQ(i + 1, list[i].cluster);
    // Growth clears the new records, as realloc does not. FreeProcs walks until cluster 0 and
    // would run past the list without this.
    EXPECT_EQ(0, list[n].cluster);
    EXPECT_EQ(nullptr, list[n].from_host);
    FreeProcs(list);
  }
}

TEST(GetProcsTest, TakesEveryRemainingWordWithoutTheCut) {
  CapturedOutput out;
  {
    Args args({"h.1", "h.2.0"});
    char** cursor = args.argv();
    PROC_ID* list = nullptr;
    ASSERT_EQ(1, GetProcs(&cursor, &list));
    EXPECT_EQ(describe({{1, -1, "h"}, {2, 0, "h"}}), describe(list, 2));
    EXPECT_EQ(2, args.at(cursor));
    FreeProcs(list);
  }
  {
    Args args({"h.1", "-x"});  // an option word is just another word
    char** cursor = args.argv();
    PROC_ID* list = nullptr;
    // "h.1" was converted before "-x" failed, but one bad word drops the whole list and the caller
    // gets null.
    EXPECT_EQ(0, GetProcs(&cursor, &list));
    EXPECT_EQ(nullptr, list);
  }
  {
    Args args({"h.1@x"});
    char** cursor = args.argv();
    PROC_ID* list = nullptr;
    EXPECT_EQ(0, GetProcs(&cursor, &list));
    // Without the cut the at-sign stays in the word, which makes the conversion fail and leaves
    // the argument unchanged.
    EXPECT_STREQ("h.1@x", args.argv()[0]);
  }
  {
    Args args({});
    char** cursor = args.argv();
    PROC_ID* list = nullptr;
    ASSERT_EQ(1, GetProcs(&cursor, &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(0, list[0].cluster);
    FreeProcs(list);
  }
}

// An identifier list of heap records, as GetProcs2 makes it.
class ProcList {
 public:
  // One record more than ids is made for the terminator, so get() points at a valid record even
  // for an empty list.
  explicit ProcList(const std::vector<Id>& ids) : ids_(ids.size() + 1) {
    for (size_t i = 0; i < ids.size(); i++) {
      ids_[i].cluster = ids[i].cluster;
      ids_[i].proc = ids[i].proc;
      ids_[i].from_host = ids[i].host != nullptr ? strdup(ids[i].host) : nullptr;
    }
    ids_.back() = PROC_ID{0, 0, nullptr};
  }
  // FreeProcs would not do here: it stops at the first cluster 0, which one case puts in the
  // middle, and it would free the array that the vector owns.
  ~ProcList() {
    for (PROC_ID& p : ids_) free(p.from_host);
  }
  PROC_ID* get() { return ids_.data(); }

 private:
  std::vector<PROC_ID> ids_;
};

TEST(CreateSteplistJoblistTest, SplitsJobsFromSteps) {
  // The longest host name accepted is 255 characters. The identifier with 256 is skipped without
  // failing the call, while the one with 255 becomes a step name.
  std::string host255(255, 'h');
  std::string host256(256, 'h');
  // Proc -1 goes to the jobs and 0 or more to the steps. Any other proc, a negative cluster or a
  // null host is passed over, and cluster 0 ends the walk.
  struct Case {
    std::vector<Id> ids;
    Words steps;
    Words jobs;
  } cases[] = {
      {{{5, -1, "h"}, {5, 0, "h"}, {5, 1, "h"}, {7, -2, "h"}}, {"h.5.0", "h.5.1"}, {"h.5"}},
      {{{-3, 0, "h"}, {4, 0, nullptr}, {6, -1, "s.cl.net"}}, {}, {"s.cl.net.6"}},
      {{{8, 2, host256.c_str()}, {9, 2, host255.c_str()}}, {host255 + ".9.2"}, {}},
      {{{2147483647, 2147483647, "h"}}, {"h.2147483647.2147483647"}, {}},
      {{{5, -1, "h"}, {0, 0, "h"}, {6, -1, "h"}}, {}, {"h.5"}},  // cluster 0 ends the list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ids " << testing::PrintToString(describe(c.ids)));
    ProcList procs(c.ids);
    char** steps = nullptr;
    char** jobs = nullptr;
    int nsteps = -1;
    int njobs = -1;
    // The call succeeds even when one side has no names; that side is then an empty list, not
    // null.
    ASSERT_EQ(1, CreateSteplistJoblist2(&steps, &jobs, procs.get(), &nsteps, &njobs));
    EXPECT_EQ(c.steps, entries(steps));
    EXPECT_EQ(c.jobs, entries(jobs));
    EXPECT_EQ(static_cast<int>(c.steps.size()), nsteps);
    EXPECT_EQ(static_cast<int>(c.jobs.size()), njobs);
    FreeStrings(steps);
    FreeStrings(jobs);

    // The identifiers are only read, so the same input serves again. The earlier lists had to be
    // freed first because this call overwrites both pointers.
    ASSERT_EQ(1, CreateSteplistJoblist(&steps, &jobs, procs.get()));
    EXPECT_EQ(c.steps, entries(steps));
    EXPECT_EQ(c.jobs, entries(jobs));
    FreeStrings(steps);
    FreeStrings(jobs);
  }
}

TEST(CreateSteplistJoblistTest, NoIdentifiersGiveNoLists) {
  ProcList empty({});
  for (PROC_ID* procl : {static_cast<PROC_ID*>(nullptr), empty.get()}) {
    SCOPED_TRACE(procl == nullptr ? "null" : "empty");
    // Both outputs must be reset even though the call returns 0, so a caller never keeps stale
    // pointers.
    char** steps = reinterpret_cast<char**>(1);
    char** jobs = reinterpret_cast<char**>(1);
    int nsteps = 3;
    int njobs = 3;
    EXPECT_EQ(0, CreateSteplistJoblist2(&steps, &jobs, procl, &nsteps, &njobs));
    EXPECT_EQ(nullptr, steps);
    EXPECT_EQ(nullptr, jobs);
    EXPECT_EQ(0, nsteps);
    EXPECT_EQ(0, njobs);
  }
}

TEST(CreateSteplistJoblistTest, ListsGrowIndependently) {
  // 150 passes the first room of 128 while 10 does not, so one list grows and the other stays as
  // allocated. The last row keeps the step list empty throughout.
  struct Case {
    int jobs;
    int steps;
  } cases[] = {{150, 10}, {10, 150}, {129, 129}, {300, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.jobs << " jobs, " << c.steps << " steps");
    std::vector<Id> ids;
    Words expect_jobs;
    Words expect_steps;
    // Jobs and steps alternate until the shorter side runs out, so for 150 and 10 the first 20
    // records are mixed and the last 140 are jobs.
    for (int i = 0; i < c.jobs || i < c.steps; i++) {
      if (i < c.jobs) {
        ids.push_back({i + 1, -1, "h"});
        expect_jobs.push_back("h." + std::to_string(i + 1));
      }
      if (i < c.steps) {
        ids.push_back({i + 1, 0, "h"});
        expect_steps.push_back("h." + std::to_string(i + 1) + ".0");
      }
    }
    ProcList procs(ids);
    char** steps = nullptr;
    char** jobs = nullptr;
    int nsteps = 0;
    int njobs = 0;
    ASSERT_EQ(1, CreateSteplistJoblist2(&steps, &jobs, procs.get(), &nsteps, &njobs));
    EXPECT_EQ(expect_steps, entries(steps));
    EXPECT_EQ(expect_jobs, entries(jobs));
    EXPECT_EQ(c.steps, nsteps);
    EXPECT_EQ(c.jobs, njobs);
    EXPECT_EQ(nullptr, steps[nsteps]);
    EXPECT_EQ(nullptr, jobs[njobs]);
    FreeStrings(steps);
    FreeStrings(jobs);
  }
}

TEST(CreateSteplistJoblistTest, ParsedArgumentsRoundTrip) {
  // The road of a job list through the command: words, identifiers, names.
  Args args({"sched1.cl.net.42", "sched1.cl.net.42.0", "sched2.7.1@sched2", "-u"});
  char** cursor = args.argv();
  PROC_ID* procs = nullptr;
  int n = 0;
  ASSERT_EQ(1, GetProcs2(&cursor, &procs, &n));
  char** steps = nullptr;
  char** jobs = nullptr;
  int nsteps = 0;
  int njobs = 0;
  // The count n is not passed on; the cluster 0 record that ends procs bounds the walk.
  ASSERT_EQ(1, CreateSteplistJoblist2(&steps, &jobs, procs, &nsteps, &njobs));
  EXPECT_EQ((Words{"sched1.cl.net.42.0", "sched2.7.1"}), entries(steps));
  EXPECT_EQ((Words{"sched1.cl.net.42"}), entries(jobs));
  // The cursor rests on the option, where a caller's option parsing can go on.
  EXPECT_STREQ("-u", *cursor);
  FreeStrings(steps);
  FreeStrings(jobs);
  FreeProcs(procs);
}

}  // namespace
