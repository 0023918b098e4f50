/*
 * Sends 202 requests over a Unix socket pair to the inbound transaction, which runs against a fake
 * host holding a real registration manager in a fresh temporary directory. Each outcome is then
 * checked from several sides: the acknowledgement, the bytes of the spool file, the manager's list
 * and the actions of the 210 transactions built. The fixture installs its host in a static pointer
 * of the handler and clears it afterwards, so two of these tests cannot run at once in one
 * process. Two further tests bypass the handler, decoding a 210 notice and checking how a
 * requester's name is proven over Unix and TCP sockets.
 */
#include "resmgr/scheduler_registrations.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// No reference is taken here. A caller that needs the object for itself brackets its use with
// get_ref and rel_ref, as request() does; the others hand it straight to a manager or a
// transaction.
SchedulerRegistration* makeReg(const char* id, const char* host = "sched.example", int port = 7000) {
  SchedulerRegistration* r = new SchedulerRegistration;
  r->schedulerId(id);
  r->schedulerHostname(host);
  r->schedulerPort(port);
  return r;
}

// A set makes the comparisons independent of the order in the list.
std::set<std::string> idsOf(rmdSchedulerRegistrationManager& m) {
  std::set<std::string> ids;
  ContextList<SchedulerRegistration>::cursor_t c = nullptr;
  for (SchedulerRegistration* r = m.list().next(c); r != nullptr; r = m.list().next(c))
    ids.insert(r->schedulerId().c_str());
  return ids;
}

// The resource manager as the 202 handler sees it.
class FakeHost : public SchedulerRegistrationHost {
 public:
  rmdSchedulerRegistrationManager& registrationManager() override { return mgr; }
  int initializeUser(const string& user, int& uid) override {
    uid = 1000;
    return user != "nobody-here";
  }
  bool isAdministrator(const string& user) override { return user == "admin"; }
  bool userVerified(MvStream&, const string&, const string&, int) override { return verified; }
  void addAllMachines(AllMachinesRmEvent&) override { ++machine_pictures; }
  int queueToConnectedSchedds(OutboundTransAction* (*make)(void*), void* arg) override {
    for (int i = 0; i < connected_schedds; ++i) {
      // One transaction is built per connected schedd and none is run. The pair of reference calls
      // lets each go once its action is noted, and the cast holds because the handler under test
      // queues nothing but 210 here.
      OutboundTransAction* tx = make(arg);
      tx->get_ref();
      actions.push_back(static_cast<SchedulerRegistrationOutboundTransaction*>(tx)->action());
      tx->rel_ref();
    }
    return connected_schedds;
  }
  // A fixed clock lets a test compare the stored registration time exactly.
  time_t now() override { return 1700000000; }

  rmdSchedulerRegistrationManager mgr;
  bool verified = true;
  int connected_schedds = 0;
  int machine_pictures = 0;
  std::vector<int> actions;
};

class SchedulerRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_rm_event_allocators();
    context_factory().add_context_allocator(MV_RmRegistrationParmsType, &RmRegistrationParms::createNew);
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/schedregXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    // Zero makes the lock loop skip its sleep, so a lock that cannot be had costs a test no
    // seconds.
    SpoolRegistryFile::lock_retry_seconds = 0;
    host.mgr.spoolDirectory(dir.c_str());
    RmRegistrationInboundTransaction::host = &host;
  }
  void TearDown() override {
    // The static pointer refers to a member of this fixture and must not outlive it.
    RmRegistrationInboundTransaction::host = nullptr;
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(0, system(cmd.c_str()));
  }

  std::string filePath() const { return dir + "/scheduler_registrations"; }

  // Sends one 202 request over a socket pair and returns the ack read back.
  int request(registration_op op, const char* user, const char* id, bool whole = true) {
    // sv[0] is the client's end and sv[1] the resource manager's. One thread plays both: the
    // request waits in the socket buffer until the handler runs, and the acknowledgement waits
    // there until the client reads it, so both have to fit in the buffers.
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    {
      MvStream client(sv[0], NetRecordStream::SocketStream);
      client.encode();
      RmRegistrationParms parms;
      parms.setName(user);
      parms.operation(op);
      Element* e = &parms;
      EXPECT_TRUE(client.route(e));
      if (whole) {
        SchedulerRegistration* r = makeReg(id);
        r->get_ref("test");
        EXPECT_TRUE(r->routeFastPath(client));
        r->rel_ref("test");
        Element* no_credential = nullptr;  // as a command on this host sends it
        EXPECT_TRUE(client.route(no_credential));
      }
      EXPECT_TRUE(client.endofrecord(TRUE));
      // Closing only the sending direction gives the handler an end of file where the registration
      // should follow, instead of a wait without end. The acknowledgement can still come back the
      // other way.
      if (!whole) shutdown(sv[0], SHUT_WR);

      MvStream server(sv[1], NetRecordStream::SocketStream);
      RmRegistrationInboundTransaction* tx = new RmRegistrationInboundTransaction(server, nullptr);
      tx->get_ref();
      tx->do_command();
      tx->rel_ref();

      client.decode();
      // This value is none of the acknowledgements, so a failed read cannot pass for one.
      int ack = -99;
      EXPECT_TRUE(client.route(ack));
      close(sv[0]);
      close(sv[1]);
      return ack;
    }
  }

  std::string dir;
  FakeHost host;
};

TEST_F(SchedulerRegistrationTest, FirstRegistrationCreatesTheFileWithOneEntry) {
  // With no umask the mode on disk is the one given to open(). Under a umask of 022, for example,
  // 0660 would become 0640 and the check below would fail.
  mode_t old = umask(0);
  EXPECT_EQ(kRegistrationDone, request(REGISTER, "admin", "sched1"));
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(filePath().c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777u);
  // A second manager has nothing in memory, so whatever it finds must have come from the file.
  rmdSchedulerRegistrationManager fresh;
  fresh.spoolDirectory(dir.c_str());
  ASSERT_EQ(0, fresh.loadSchedulerRegistrations());
  ASSERT_EQ(1, fresh.count());
  SchedulerRegistration* r = fresh.getSchedulerRegistration("sched1");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(string("sched.example"), r->schedulerHostname());
  EXPECT_EQ(7000, r->schedulerPort());
  EXPECT_EQ(1700000000L, r->registrationTime());
  EXPECT_EQ(1, host.machine_pictures);
}

TEST_F(SchedulerRegistrationTest, RefusedRequestsChangeNothingAndNotifyNobody) {
  // With two schedds connected a wrongly sent notice would leave entries in the actions, which
  // gives the check for an empty list its meaning.
  host.connected_schedds = 2;
  ASSERT_EQ(kRegistrationDone, request(REGISTER, "admin", "sched1"));
  host.actions.clear();
  std::string before = readAll(filePath());
  struct Case {
    const char* what;
    registration_op op;
    const char* user;
    bool verified;
    int ack;
  } cases[] = {
      {"user unknown here", REGISTER, "nobody-here", true, kRegistrationUserNotValid},
      {"not an administrator", REGISTER, "alice", true, kRegistrationNotAdministrator},
      {"administrator name not proven", REGISTER, "admin", false, kRegistrationNotAdministrator},
      {"unregister by non-administrator", UNREGISTER, "alice", true, kRegistrationNotAdministrator},
      {"unregister of an id not registered", UNREGISTER, "admin", true, kRegistrationNotRegistered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.verified = c.verified;
    // Only the last case asks for "other". The non-administrator's unregister names "sched2",
    // which is not registered either, yet expects 2 and not 3: the rights are checked before the
    // id is looked up.
    EXPECT_EQ(c.ack, request(c.op, c.user, c.op == UNREGISTER && c.ack == kRegistrationNotRegistered ? "other" : "sched2"));
    EXPECT_EQ(before, readAll(filePath()));
    EXPECT_EQ(std::set<std::string>{"sched1"}, idsOf(host.mgr));
    EXPECT_TRUE(host.actions.empty());
  }
}

TEST_F(SchedulerRegistrationTest, ConnectedScheddsAreToldOfEachChange) {
  EXPECT_EQ(kRegistrationDone, request(REGISTER, "admin", "sched1"));
  EXPECT_TRUE(host.actions.empty());  // no schedd connected: no 210 at all
  host.connected_schedds = 3;
  EXPECT_EQ(kRegistrationDone, request(REGISTER, "admin", "sched2"));
  // One action for each of the three schedds: 1 is SCHEDULER_REGISTRATION_ADD, and the 2 expected
  // after the unregister is SCHEDULER_REGISTRATION_REMOVE.
  EXPECT_EQ((std::vector<int>{1, 1, 1}), host.actions);
  host.actions.clear();
  EXPECT_EQ(kRegistrationDone, request(UNREGISTER, "admin", "sched1"));
  EXPECT_EQ((std::vector<int>{2, 2, 2}), host.actions);
  EXPECT_EQ(std::set<std::string>{"sched2"}, idsOf(host.mgr));
}

TEST_F(SchedulerRegistrationTest, MalformedRequestGetsAReplyAndChangesNothing) {
  // The record ends after the parameters. The handler must still answer, with -1, since a client
  // would otherwise wait for its acknowledgement.
  EXPECT_EQ(kRegistrationNotStored, request(REGISTER, "admin", "sched1", /*whole=*/false));
  EXPECT_EQ(0, host.mgr.count());
  EXPECT_TRUE(host.actions.empty());
}

TEST_F(SchedulerRegistrationTest, AlternateManagersChangesAreKept) {
  // This manager plays the alternate resource manager: its own memory, the same directory. The
  // host's manager has loaded nothing before its request, so it can know "from-alternate" only by
  // re-reading the file as part of the change.
  rmdSchedulerRegistrationManager other;
  other.spoolDirectory(dir.c_str());
  ASSERT_EQ(0, other.loadSchedulerRegistrations());
  EXPECT_EQ(1, other.storeSchedulerRegistration(makeReg("from-alternate")));
  EXPECT_EQ(kRegistrationDone, request(REGISTER, "admin", "sched1"));
  EXPECT_EQ((std::set<std::string>{"from-alternate", "sched1"}), idsOf(host.mgr));
  // Memory follows the file only on a load or a change, so the other manager must load again to
  // see "sched1".
  ASSERT_EQ(0, other.loadSchedulerRegistrations());
  EXPECT_EQ((std::set<std::string>{"from-alternate", "sched1"}), idsOf(other));
}

TEST_F(SchedulerRegistrationTest, RegistrationThatCannotBeStoredIsNotAcknowledged) {
  ASSERT_EQ(kRegistrationDone, request(REGISTER, "admin", "sched1"));
  std::string tmp = filePath() + ".tmp";
  // A directory under the temporary file's name makes its open for writing fail, even for root.
  // The registry file itself can still be opened, locked and read, so the failure falls on the
  // write alone.
  ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
  std::string before = readAll(filePath());
  host.connected_schedds = 1;
  EXPECT_EQ(kRegistrationNotStored, request(REGISTER, "admin", "sched2"));
  EXPECT_EQ(kRegistrationNotStored, request(UNREGISTER, "admin", "sched1"));
  EXPECT_EQ(before, readAll(filePath()));
  EXPECT_EQ(std::set<std::string>{"sched1"}, idsOf(host.mgr));
  EXPECT_TRUE(host.actions.empty());
  ASSERT_EQ(0, rmdir(tmp.c_str()));
}

TEST_F(SchedulerRegistrationTest, DamagedFileIsReportedAndNeverOverwritten) {
  ASSERT_EQ(kRegistrationDone, request(REGISTER, "admin", "sched1"));
  std::string good = readAll(filePath());
  // Cutting 12 bytes off the end leaves a record that stops short, as an interrupted write might.
  std::string bad = good.substr(0, good.size() - 12);
  writeAll(filePath(), bad);
  rmdSchedulerRegistrationManager fresh;
  fresh.spoolDirectory(dir.c_str());
  EXPECT_EQ(-1, fresh.loadSchedulerRegistrations());
  EXPECT_TRUE(fresh.fileDamaged());
  SchedulerRegistration* r = makeReg("sched2");
  // The store is expected to fail, so the test holds its own reference and lets the object go
  // afterwards.
  r->get_ref("test");
  EXPECT_EQ(-1, fresh.storeSchedulerRegistration(r));
  r->rel_ref("test");
  EXPECT_EQ(-1, fresh.eraseSchedulerRegistration("sched1"));
  EXPECT_EQ(bad, readAll(filePath()));
}

TEST_F(SchedulerRegistrationTest, NoticeCarriesTheListAndTheAction) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  SchedulerRegistrationOutboundTransaction* tx =
      new SchedulerRegistrationOutboundTransaction(SCHEDULER_REGISTRATION_REPLACE);
  tx->get_ref();
  tx->addSchedulerRegistration(makeReg("a"));
  tx->addSchedulerRegistration(makeReg("b"));
  MvStream out(sv[0], NetRecordStream::SocketStream);
  EXPECT_TRUE(tx->executeCommand(&out));
  tx->rel_ref();

  MvStream in(sv[1], NetRecordStream::SocketStream);
  in.decode();
  ContextList<SchedulerRegistration> got;
  got.notOwner();
  got.donotLocate();
  // The list comes first on the wire and the action after it; the reads must keep that order.
  ASSERT_TRUE(got.decodeFastPath(in));
  int action = -1;
  ASSERT_TRUE(in.route(action));
  EXPECT_EQ(SCHEDULER_REGISTRATION_REPLACE, action);
  ASSERT_EQ(2, got.size());
  EXPECT_EQ(string("a"), got.first()->schedulerId());
  EXPECT_EQ(string("b"), got.last()->schedulerId());
  got.clearList();
  close(sv[0]);
  close(sv[1]);
}

TEST(RequesterTest, AUnixSocketProvesTheUserAndTcpWithoutCredentialDoesNot) {
  // The peer of a socket pair is the process that made it, so the uid this process runs under is
  // the one the socket can prove.
  struct passwd* me = getpwuid(getuid());
  ASSERT_NE(nullptr, me);
  string user(me->pw_name);
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  {
    MvStream s(sv[1], NetRecordStream::SocketStream);
    EXPECT_TRUE(requesterIsUser(s, user, string(), 0));
    EXPECT_FALSE(requesterIsUser(s, string("someone-else"), string(), 0));
  }
  close(sv[0]);
  close(sv[1]);

  int lst = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(lst, 1));
  // The port was left at zero, so the kernel picked a free one at bind; this call writes it back
  // into the address that connect uses.
  ASSERT_EQ(0, getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len));
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen queue, so one thread can connect first and
  // accept afterwards.
  ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
  int srv = accept(lst, nullptr, nullptr);
  ASSERT_GE(srv, 0);
  {
    MvStream s(srv, NetRecordStream::SocketStream);
    EXPECT_FALSE(requesterIsUser(s, user, string(), 0));  // a name over TCP is only a claim
    EXPECT_FALSE(requesterIsUser(s, user, string("not-a-credential"), 1));
  }
  close(srv);
  close(c);
  close(lst);
}

}  // namespace
