// The real master running the stand-in checkpoint tool for a job's owner:
// a checkpoint order (94) of the local startd runs the tool as the owner
// with the exact argument vector, the startd hears that it started and the
// job's schedd gets the final update (93) with the tool's result; bad or
// unsafe orders are refused and reported to the startd; an abort
// interrupts the tool; a stopping master terminates it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/api/common/ckpt_parms.h"
#include "lib/api/common/credential.h"
#include "lib/fwork/all_commands.h"
#include "lib/job/migrate_update_data.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/eventually.h"
#include "testing/master/master_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"
#include "testing/test_user.h"
#include "testing/tools/tool_script.h"

namespace {

int freePortOn(const std::string& address) {
  StandInPeer probe(address, 0);
  return probe.ok() ? probe.port() : 0;
}

// A checkpoint update as "event=<e> rc=<rc> step=<id> msg=<text>".
bool readCkptUpdate(MvStream& s, std::string& text) {
  CkptUpdateData d;
  Element* e = &d;
  if (!Element::route_decode(s, e)) return false;
  text = "event=" + std::to_string(d.event) + " rc=" + std::to_string(d.return_code) + " step=" + d.step_id.c_str() +
         " msg=" + d.error_message.c_str();
  return true;
}

struct Order {
  std::string step = "n1.9.0";
  std::string job = "vk-9";
  std::string dir;
  std::string schedd = "n1";
  ckpt_type type = CKPT_AND_VACATE;
  int soft = 0;
  bool root = false;
};

class MasterToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ensureTestUser(&user)) GTEST_SKIP() << "the master runs as root only";
    m.reset(new MasterHarness(MORV_MASTER_BINARY, MORV_MASTER_STANDINS));
    tools.reset(new ToolFolder(MORV_TOOL_STANDINS, m->standins() + "/Morv_starter"));
    ASSERT_TRUE(tools->ok());
    ckpt_dir = m->dir() + "/ckpt";
    mkdir(ckpt_dir.c_str(), 0777);
  }
  void TearDown() override {
    startd.reset();
    schedd.reset();
    m.reset();
    tools.reset();
    unsetenv("MV_VKCR_LOG");
  }
  // A startd-only node whose startd and schedd are stand-ins that read
  // the checkpoint updates.
  void startNode() {
    int startd_port = freePortOn(m->address());
    int schedd_port = freePortOn(m->address());
    ASSERT_GT(startd_port, 0);
    m->configure("   startd_runs_here = true\n   schedd_runs_here = false\n",
                 "MASTER_DEBUG = D_DAEMON D_CKPT\nSTARTER = " + tools->starter() +
                     "\nSTARTD_STREAM_PORT = " + std::to_string(startd_port) +
                     "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\n");
    ASSERT_TRUE(m->start({"-f"}));
    ASSERT_TRUE(m->waitLog("Serving on port", 1, 20000)) << m->log();
    startd.reset(new StandInPeer(m->address(), startd_port));
    schedd.reset(new StandInPeer(m->address(), schedd_port));
    ASSERT_TRUE(startd->ok() && schedd->ok());
    startd->setReader(CkptUpdateCmd, readCkptUpdate);
    schedd->setReader(CkptUpdateCmd, readCkptUpdate);
  }
  // Sends 'o' as the node's startd does (from a privileged port of this
  // node's address unless 'privileged' is false).
  bool sendOrder(const Order& o, bool privileged = true) {
    int fd = privileged ? connectFrom(m->address(), m->address(), m->port())
                        : connectFromAnyPort(m->address(), m->address(), m->port());
    if (fd < 0) return false;
    MvStream* s = fwork::openStream(fd);
    if (s == nullptr) return false;
    VelkorCkptParms p(CMD_FROM_STARTD);
    p.get_ref("test");
    p.stepId(::string(o.step.c_str()));
    p.velkorJobID(::string(o.job.c_str()));
    p.ckptDir(::string((o.dir.empty() ? ckpt_dir : o.dir).c_str()));
    p.scheddHost(::string(o.schedd.c_str()));
    p.ckptType(o.type);
    p.softLimitExceeded(o.soft);
    Credential* c = o.root ? new Credential(::string("root"), 0, 0, {})
                           : new Credential(::string(user.pw_name), user.pw_uid, user.pw_gid, {});
    p.credential(c);
    Element* e = &p;
    bool ok = fwork::writeHeader(*s, makeRouteFlag(MV_XactStartd, MV_XactMaster, CkptOrderCmd)) && s->route(e) &&
              s->endofrecord(TRUE);
    fwork::closeStream(s);
    return ok;
  }
  // The texts of the checkpoint updates 'peer' received.
  static std::vector<std::string> updates(StandInPeer& peer) {
    std::vector<std::string> out;
    for (const StandInPeer::Arrival& a : peer.arrivals()) {
      if (a.number == CkptUpdateCmd) out.push_back(a.text);
    }
    return out;
  }

  struct passwd user {};
  std::unique_ptr<MasterHarness> m;
  std::unique_ptr<ToolFolder> tools;
  std::unique_ptr<StandInPeer> startd, schedd;
  std::string ckpt_dir;
};

TEST_F(MasterToolsTest, CheckpointRunsAsTheOwnerAndTheScheddGetsItsResult) {
  startNode();
  tools->script("mv_vkcr-checkpoint", "", {"out saving\\n", "err half done\\n", "exit 7"});
  ASSERT_TRUE(sendOrder(Order()));
  ASSERT_TRUE(schedd->waitCount(CkptUpdateCmd, 1, 20000)) << m->log();
  EXPECT_EQ(std::vector<std::string>{"event=3 rc=7 step=n1.9.0 msg=half done\n"}, updates(*schedd));
  ASSERT_TRUE(startd->waitCount(CkptUpdateCmd, 1, 20000));
  EXPECT_EQ(std::vector<std::string>{"event=1 rc=0 step=n1.9.0 msg="}, updates(*startd));
  std::vector<ToolFolder::Run> runs = tools->runs("mv_vkcr-checkpoint");
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ((std::vector<std::string>{tools->bin() + "/mv_vkcr-checkpoint", "vk-9", ckpt_dir + "/ckpt_1", "-k"}),
            runs[0].args);
  EXPECT_EQ(static_cast<int>(user.pw_uid), runs[0].uid);
  EXPECT_EQ(static_cast<int>(user.pw_uid), runs[0].euid);
  EXPECT_EQ(static_cast<int>(user.pw_gid), runs[0].gid);
  EXPECT_TRUE(runs[0].own_group);
  // With the checkpoint trace on, the tool logs beside the master.
  EXPECT_EQ(m->dir() + "/log/ckptlog." + std::to_string(runs[0].pid), runs[0].log);
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

TEST_F(MasterToolsTest, BadAndUnsafeOrdersAreReportedToTheStartdAndRunNothing) {
  startNode();
  struct Case {
    const char* what;
    Order order;
    const char* text;
  } cases[] = {
      {"no VelKor job id", [] { Order o; o.job = ""; return o; }(), "Unable to receive VelKor jobid."},
      {"unknown job manager", [] { Order o; o.schedd = "nowhere"; return o; }(),
       "Unable to receive name of job manager machine."},
      {"root credential", [] { Order o; o.root = true; return o; }(), "never runs with a root credential"},
      {"job id like an option", [] { Order o; o.job = "-rf"; return o; }(), "may not begin with"},
      {"directory like an option", [] { Order o; o.dir = "--help"; return o; }(), "may not begin with"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sendOrder(c.order));
    ASSERT_TRUE(startd->waitCount(CkptUpdateCmd, ++n, 20000)) << m->log();
    std::string got = updates(*startd).back();
    EXPECT_EQ(0u, got.find("event=4 rc=0 step=n1.9.0 msg=")) << got;
    EXPECT_NE(std::string::npos, got.find("2512-753")) << got;
    EXPECT_NE(std::string::npos, got.find(c.text)) << got;
  }
  // Not from a daemon's port: not even read.
  ASSERT_TRUE(sendOrder(Order(), false));
  // An order without a step id is only logged.
  Order nostep;
  nostep.step = "";
  ASSERT_TRUE(sendOrder(nostep));
  ASSERT_TRUE(m->waitLog("Unable to send CkptUpdate to Startd", 1, 20000)) << m->log();
  EXPECT_EQ(n, startd->count(CkptUpdateCmd));
  EXPECT_EQ(0, schedd->count(CkptUpdateCmd));
  EXPECT_TRUE(tools->runs("mv_vkcr-checkpoint").empty());
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

TEST_F(MasterToolsTest, AbortInterruptsOnlyTheToolOfItsStep) {
  startNode();
  tools->script("mv_vkcr-checkpoint", "", {"wait-signal"});
  ASSERT_TRUE(sendOrder(Order()));
  ASSERT_TRUE(tools->waitRuns("mv_vkcr-checkpoint", 1, 20000)) << m->log();
  // An abort for another step changes nothing and is not answered.
  Order other;
  other.step = "n1.10.0";
  other.type = CKPT_ABORT;
  ASSERT_TRUE(sendOrder(other));
  ASSERT_TRUE(m->waitLog("CKPT: CkptOrder: step=n1.10.0", 1, 20000));
  Order abort;
  abort.type = CKPT_ABORT;
  ASSERT_TRUE(sendOrder(abort));
  ASSERT_TRUE(schedd->waitCount(CkptUpdateCmd, 1, 20000)) << m->log();
  std::string got = updates(*schedd)[0];
  EXPECT_EQ(0u, got.find("event=3 rc=-1 step=n1.9.0")) << got;
  EXPECT_NE(std::string::npos, got.find("signal = 2)")) << got;
  EXPECT_EQ(1, m->logCount("CKPT: ABORT checkpoint for step n1.9.0. Sending SIGINT to pid"));
  // Only the start of the checkpoint went to the startd.
  EXPECT_EQ(1, startd->count(CkptUpdateCmd));
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

TEST_F(MasterToolsTest, StoppingTheMasterTerminatesItsTools) {
  // A log the tool is given already is left alone.
  setenv("MV_VKCR_LOG", "/tmp/given.log", 1);
  startNode();
  tools->script("mv_vkcr-checkpoint", "", {"wait-signal"});
  ASSERT_TRUE(sendOrder(Order()));
  ASSERT_TRUE(tools->waitRuns("mv_vkcr-checkpoint", 1, 20000)) << m->log();
  ToolFolder::Run run = tools->runs("mv_vkcr-checkpoint")[0];
  EXPECT_EQ("/tmp/given.log", run.log);
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000)) << m->log();
  EXPECT_EQ(1, m->logCount("Sending SIGTERM to pid " + std::to_string(run.pid) + "."));
  EXPECT_TRUE(eventually([&] { return !MasterHarness::alive(run.pid); }));
}

}  // namespace
