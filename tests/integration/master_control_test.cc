// The master's control request (71) and its relays: only a proven
// administrator is obeyed; drain, flush, shutdown and recycle reach the
// right places; a save-log failure notice gives one mail per
// configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/api/common/ctl_parms.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/master/master_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

// The bound of a wait for what a daemon does: generous, for a loaded
// machine; a wait still ends as soon as its condition holds.
const int kWait = 30000;

// A munged of the test's own, its socket in MORV_MUNGE_SOCKET (which the
// master started afterwards inherits).
class Munged {
 public:
  explicit Munged(const std::string& dir) : dir_(dir + "/munge") {
    mkdir(dir_.c_str(), 0700);
    if (system(("mungekey -c -k '" + dir_ + "/key' >/dev/null 2>&1").c_str()) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      std::string a[] = {"--key-file=" + dir_ + "/key", "--socket=" + dir_ + "/sock", "--pid-file=" + dir_ + "/pid",
                         "--log-file=" + dir_ + "/log", "--seed-file=" + dir_ + "/seed"};
      execlp("munged", "munged", "-f", "-F", a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4].c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    setenv("MORV_MUNGE_SOCKET", (dir_ + "/sock").c_str(), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      ::string cred, why;
      if (mvr_munge_encode(::string("probe"), cred, why) == 0) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Munged() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("MORV_MUNGE_SOCKET");
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A port free on 'address' now.
int freePortOn(const std::string& address) {
  StandInPeer probe(address, 0);
  return probe.ok() ? probe.port() : 0;
}

// Sends a control request naming 'user' as mvrctl does, with a MUNGE
// credential whose payload is 'cred_payload' when 'with_cred'. The answer,
// or -100 when none came.
int sendControl(const MasterHarness& m, const std::string& user, CtlType type, bool with_cred,
                const std::string& cred_payload, const std::vector<std::string>& words = {}) {
  int fd = connectFromAnyPort(m.address(), m.address(), m.port());
  if (fd < 0) return -100;
  MvStream* s = fwork::openStream(fd);
  if (s == nullptr) return -100;
  CtlParms parms;
  parms.get_ref("test");
  parms.setType(type);
  for (const std::string& w : words) parms.commandList().insert(::string(w.c_str()));
  parms.setName(::string(user.c_str()));
  parms.setUid(getuid());
  Element* e = &parms;
  int ok = fwork::writeHeader(*s, makeRouteFlag(MV_XactAPI, MV_XactMaster, ControlCmd)) && s->route(e);
  Element* cred = nullptr;
  ::string text, why;
  if (with_cred && mvr_munge_encode(::string(cred_payload.c_str()), text, why) == 0)
    cred = Element::allocate_string(text);
  ok = ok && s->route(cred);
  if (cred != nullptr) cred->deallocate();
  ok = ok && s->endofrecord(TRUE);
  int answer = -100;
  if (ok) {
    s->decode();
    if (!s->route(answer) || !s->skiprecord()) answer = -100;
  }
  fwork::closeStream(s);
  return answer;
}

class MasterControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    m.reset(new MasterHarness(MORV_MASTER_BINARY, MORV_MASTER_STANDINS));
    munged.reset(new Munged(m->dir()));
    if (!munged->ok()) GTEST_SKIP() << "munged cannot be started here";
  }
  void TearDown() override {
    startd.reset();
    negotiator.reset();
    m.reset();
    munged.reset();
  }
  // A startd-only node with stand-ins listening as its startd, schedd and
  // central manager once the master serves.
  void startNode(const std::string& extra = std::string()) {
    int startd_port = freePortOn(m->address());
    int schedd_port = freePortOn(m->address());
    int cm_port = freePortOn(m->address());
    ASSERT_GT(startd_port, 0);
    m->configure("   startd_runs_here = true\n   schedd_runs_here = false\n",
                 "MORV_ADMIN = alice root\nSTARTD_STREAM_PORT = " + std::to_string(startd_port) +
                     "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port) +
                     "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_port) + "\n" + extra);
    ASSERT_TRUE(m->start({"-f"}));
    ASSERT_TRUE(m->waitLog("Serving on port", 1, kWait)) << m->log();
    ASSERT_TRUE(m->waitStarts("Morv_startd", 1, kWait));
    startd.reset(new StandInPeer(m->address(), startd_port));
    schedd.reset(new StandInPeer(m->address(), schedd_port));
    negotiator.reset(new StandInPeer(m->address(), cm_port));
    ASSERT_TRUE(startd->ok() && schedd->ok() && negotiator->ok());
  }

  std::unique_ptr<MasterHarness> m;
  std::unique_ptr<Munged> munged;
  std::unique_ptr<StandInPeer> startd, schedd, negotiator;
};

TEST_F(MasterControlTest, OnlyAProvenAdministratorIsObeyed) {
  startNode();
  struct Case {
    const char* what;
    const char* user;
    bool with_cred;
    const char* payload;
  } cases[] = {
      {"an administrator's name without a credential", "root", false, ""},
      {"an administrator's name on another user's credential", "alice", true, "alice"},
      {"a credential whose payload names someone else", "root", true, "alice"},
      {"a user who is no administrator", "nobody", true, "nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(-1, sendControl(*m, c.user, DRAIN, c.with_cred, c.payload));
  }
  EXPECT_EQ(4, m->logCount("Only the Morvane administrator is permitted to issue control commands."));
  EXPECT_EQ(0, m->logCount("Got DRAIN command"));
  // A proven administrator's drain reaches the startd once; the node runs
  // no schedd, so nothing goes there.
  EXPECT_EQ(0, sendControl(*m, "root", DRAIN, true, "root"));
  EXPECT_TRUE(startd->waitCount(DrainCmd, 1, kWait)) << m->log();
  EXPECT_TRUE(m->waitLog("Got DRAIN command from \"root\"", 1, kWait));
  // The refused drains changed nothing: still exactly one.
  EXPECT_EQ(0, sendControl(*m, "root", RESUMESTARTD, true, "root"));
  EXPECT_TRUE(startd->waitCount(ResumeCmd, 1, kWait));
  EXPECT_EQ(1, startd->count(DrainCmd));
  EXPECT_EQ(0, schedd->count(DrainCmd));
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

TEST_F(MasterControlTest, FlushReachesTheCentralManagerAndUnknownTypesFail) {
  startNode();
  EXPECT_EQ(0, sendControl(*m, "root", FLUSH, true, "root"));
  EXPECT_TRUE(negotiator->waitCount(FlushCmd, 1, kWait)) << m->log();
  for (CtlType t : {PURGE, VERSION, BOOT}) {
    SCOPED_TRACE(static_cast<int>(t));
    EXPECT_EQ(-1, sendControl(*m, "root", t, true, "root"));
  }
  EXPECT_EQ(3, m->logCount("Got unknown command from \"root\""));
  // A type outside the enumeration does not even decode: no answer.
  for (int t : {99, -2}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(-100, sendControl(*m, "root", static_cast<CtlType>(t), true, "root"));
  }
  EXPECT_EQ(2, m->logCount("Master: Cannot receive command parameters, command not executed."));
  EXPECT_EQ(0, startd->count(DrainCmd) + startd->count(ResumeCmd));
  // A class drain with no class sends nothing.
  EXPECT_EQ(0, sendControl(*m, "root", DRAINCLASS, true, "root"));
  EXPECT_TRUE(m->waitLog("Class list for DrainClassCommand is empty", 1, kWait));
  EXPECT_EQ(0, sendControl(*m, "root", DRAINCLASS, true, "root", {"small"}));
  EXPECT_TRUE(startd->waitCount(DrainClassCmd, 1, kWait));
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

TEST_F(MasterControlTest, ShutdownAnswersThenStops) {
  startNode();
  EXPECT_EQ(0, sendControl(*m, "root", SHUTDOWN, true, "root"));
  EXPECT_EQ(0, m->waitExit(30000)) << m->log();
  EXPECT_EQ(1, m->logCount("Got SHUTDOWN command from \"root\""));
}

TEST_F(MasterControlTest, RecycleExecutesTheMasterAgainWithTheSamePid) {
  startNode();
  pid_t before = m->pid();
  EXPECT_EQ(0, sendControl(*m, "root", RECYCLE, true, "root"));
  ASSERT_TRUE(m->waitLog("Serving on port", 2, 30000)) << m->log();
  EXPECT_TRUE(m->waitStarts("Morv_startd", 2, kWait)) << m->log();
  EXPECT_TRUE(MasterHarness::alive(before));
  EXPECT_EQ(before, m->pid());
  // The recycled master serves control requests again.
  EXPECT_EQ(0, sendControl(*m, "root", DRAIN, true, "root"));
  EXPECT_TRUE(startd->waitCount(DrainCmd, 1, kWait)) << m->log();
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

// A daemon's save-log failure notice (121), from a privileged port.
bool sendSavelogNotice(const MasterHarness& m) {
  int fd = connectFrom(m.address(), m.address(), m.port());
  if (fd < 0) return false;
  MvStream s(fd, NetRecordStream::SocketStream);
  return fwork::writeHeader(s, makeRouteFlag(MV_XactSchedd, MV_XactMaster, DisableSavelogCmd)) && s.endofrecord(TRUE);
}

TEST_F(MasterControlTest, SavelogNoticesGiveOneMailPerConfiguration) {
  startNode("MASTER_DEBUG = D_DAEMON D_TRANSACTION\n");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendSavelogNotice(*m));
  // Each notice is handled whole, one at a time.
  ASSERT_TRUE(m->waitLog("@@@ DisableSavelog", 3, kWait)) << m->log();
  ASSERT_TRUE(m->waitMails(1, kWait)) << m->log();
  EXPECT_EQ(1, m->logCount("Saving log files is disabled"));
  std::vector<std::string> mails = m->mails();
  ASSERT_EQ(1u, mails.size());
  EXPECT_NE(std::string::npos, mails[0].find("2512-434 There is an error attempting to write to the SAVELOG"));
  // A reconfiguration arms the mail again.
  m->signal(SIGHUP);
  ASSERT_TRUE(m->waitLog("Rereading configuration files", 1, kWait));
  ASSERT_TRUE(m->waitLog("Serving on port", 1, kWait));
  EXPECT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      sendSavelogNotice(*m);
      if (m->waitMails(2, 100)) return true;
    }
    return false;
  }()) << m->log();
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

}  // namespace

namespace {

// A daemon's protocol reset (36) for 'host', from a privileged port.
bool sendProtocolReset(const MasterHarness& m, const std::string& host, int version) {
  int fd = connectFrom(m.address(), m.address(), m.port());
  if (fd < 0) return false;
  MvStream s(fd, NetRecordStream::SocketStream);
  ::string h(host.c_str());
  return fwork::writeHeader(s, makeRouteFlag(MV_XactSchedd, MV_XactMaster, ProtocolResetCmd)) && s.route(h) &&
         s.route(version) && s.endofrecord(TRUE);
}

TEST_F(MasterControlTest, ProtocolResetIsPassedToTheNodesDaemons) {
  startNode();
  ASSERT_TRUE(sendProtocolReset(*m, "n1", 7));
  EXPECT_TRUE(startd->waitCount(ProtocolResetCmd, 1, kWait)) << m->log();
  EXPECT_TRUE(m->waitLog("Protocol reset for n1 (version 7)", 1, kWait));
  // The node runs no schedd: nothing goes there.
  EXPECT_EQ(0, schedd->count(ProtocolResetCmd));
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

}  // namespace
