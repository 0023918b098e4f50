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
#include "lib/api/common/migrate_parms.h"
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
  // The decoder takes a pointer to an Element by reference; here it already points at a local
  // object, which is filled in place and needs no release.
  Element* e = &d;
  if (!Element::route_decode(s, e)) return false;
  text = "event=" + std::to_string(d.event) + " rc=" + std::to_string(d.return_code) + " step=" + d.step_id.c_str() +
         " msg=" + d.error_message.c_str();
  return true;
}

// A migration update as "step=<id> event=<e> rc=<rc> status=<a,b> msg=<text>".
bool readMigrateUpdate(MvStream& s, std::string& text) {
  MigrateUpdateData d;
  Element* e = &d;
  if (!Element::route_decode(s, e)) return false;
  std::string status;
  // The separator is added only when something is already there, so {5, 7} becomes "5,7" and an
  // empty list leaves "status=" with nothing behind it, as the failed migrations below expect.
  for (int v : d.migrate_status) status += (status.empty() ? "" : ",") + std::to_string(v);
  text = std::string("step=") + d.step_id.c_str() + " event=" + std::to_string(d.event) +
         " rc=" + std::to_string(d.return_code) + " status=" + status + " msg=" + d.message.c_str();
  return true;
}

// A migration order with the defaults of a start from h1 to t1. Step and job have no default: the
// step is what the updates are searched by, and the job selects the script of the tool, so each
// order needs its own. An abort sets the step alone.
struct Migration {
  std::string step;
  std::string job;
  int type = MIGRATE_START;
  std::vector<std::string> from = {"h1"};
  std::vector<std::string> to = {"t1"};
  bool verbose = false;
  bool root = false;
};

// A checkpoint order that the master accepts as it stands, so a test changes just the field it is
// about. An empty dir does not travel as empty: sendOrder puts ckpt_dir in its place.
struct Order {
  std::string step = "n1.9.0";
  std::string job = "vk-9";
  std::string dir;
  std::string schedd = "n1";
  ckpt_type type = CKPT_AND_VACATE;
  int soft = 0;
  bool root = false;
};

// The fixture owns the master, the tool folder and the two peers. The peers exist only after
// startNode, so the helpers that read schedd or startd may not be called before it.
class MasterToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ensureTestUser(&user)) GTEST_SKIP() << "the master runs as root only";
    m.reset(new MasterHarness(MORV_MASTER_BINARY, MORV_MASTER_STANDINS));
    tools.reset(new ToolFolder(MORV_TOOL_STANDINS, m->standins() + "/Morv_starter"));
    ASSERT_TRUE(tools->ok());
    // The directory of each order that names none; the tool sees it with "/ckpt_1" appended.
    ckpt_dir = m->dir() + "/ckpt";
    mkdir(ckpt_dir.c_str(), 0777);
  }
  // Runs after a skipped SetUp too, when the pointers are still null, which reset allows. The
  // master goes before the tool folder it runs tools from. The variable is cleared because one
  // test sets it in this process, and a later master would inherit it and pass it to its tools in
  // place of the log path that the first test expects.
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
    // The readers are set before any order is sent, so that each update that follows can be turned
    // into text. The schedd gets two kinds of update and needs a reader for each; the startd gets
    // checkpoint updates alone.
    startd->setReader(CkptUpdateCmd, readCkptUpdate);
    schedd->setReader(CkptUpdateCmd, readCkptUpdate);
    schedd->setReader(MigrateUpdateCmd, readMigrateUpdate);
  }
  // Sends 'o' as the job's schedd does (as 'sender' says it is).
  bool sendMigration(const Migration& o, unsigned sender = MV_XactSchedd) {
    int fd = connectFrom(m->address(), m->address(), m->port());
    if (fd < 0) return false;
    MvStream* s = fwork::openStream(fd);
    if (s == nullptr) return false;
    MigrateParms p(CMD_FROM_SCHEDD);
    // The parameters live on the stack but are reference counted; this reference is not given back
    // here, so a matched take and release during the encoding cannot bring the count to zero.
    p.get_ref("test");
    p.stepId(::string(o.step.c_str()));
    p.velkorJobId(::string(o.job.c_str()));
    p.migrateType(o.type);
    p.messageOption(o.verbose ? MIGRATE_MESSAGE_VERBOSE : MIGRATE_MESSAGE_NONE);
    for (const std::string& h : o.from) p.fromHostList().insert(::string(h.c_str()));
    for (const std::string& h : o.to) p.toHostList().insert(::string(h.c_str()));
    // The owner's credential carries the uid and gid that the recorded runs are later compared
    // with. The root one has uid and gid 0 and serves the cases that must be refused.
    Credential* c = o.root ? new Credential(::string("root"), 0, 0, {})
                           : new Credential(::string(user.pw_name), user.pw_uid, user.pw_gid, {});
    p.credential(c);
    Element* e = &p;
    // The header goes first, because its route flag names the sender, the receiver and the
    // command. A true result means that the order was written, not that it was accepted: orders
    // which the master refuses return true as well.
    bool ok = fwork::writeHeader(*s, makeRouteFlag(sender, MV_XactMaster, MigrateOrderCmd)) && s->route(e) &&
              s->endofrecord(TRUE);
    fwork::closeStream(s);
    return ok;
  }
  // The migration updates of 'step' the schedd received, in order.
  std::vector<std::string> migrationUpdates(const std::string& step) {
    std::vector<std::string> out;
    for (const StandInPeer::Arrival& a : schedd->arrivals()) {
      // The 6 is "step=" plus the blank after the id, so for n1.1.0 the first 12 characters are
      // compared and cut off. The blank makes the whole id count, and what remains starts at
      // "event=".
      if (a.number == MigrateUpdateCmd && a.text.compare(0, step.size() + 6, "step=" + step + " ") == 0)
        out.push_back(a.text.substr(step.size() + 6));
    }
    return out;
  }
  // Waits for the final update (paused or ended) of 'step'.
  bool waitFinal(const std::string& step, int timeout_ms) {
    // Event 3 carries a message of a tool that still runs, as the verbose test shows, so any other
    // event of the step counts as its end. On a timeout the result is false.
    return schedd->waitUntil(
        [&](const std::vector<StandInPeer::Arrival>& all) {
          for (const StandInPeer::Arrival& a : all) {
            if (a.number == MigrateUpdateCmd && a.text.compare(0, step.size() + 6, "step=" + step + " ") == 0 &&
                a.text.find(" event=3 ") == std::string::npos)
              return true;
          }
          return false;
        },
        timeout_ms);
  }
  // Sends 'o' as the node's startd does (from a privileged port of this
  // node's address unless 'privileged' is false).
  bool sendOrder(const Order& o, bool privileged = true) {
    // The two ways of connecting differ in the local port alone; the order sent is the same, so a
    // test can show that the port decides whether it is read.
    int fd = privileged ? connectFrom(m->address(), m->address(), m->port())
                        : connectFromAnyPort(m->address(), m->address(), m->port());
    if (fd < 0) return false;
    MvStream* s = fwork::openStream(fd);
    if (s == nullptr) return false;
    VelkorCkptParms p(CMD_FROM_STARTD);
    p.get_ref("test");
    p.stepId(::string(o.step.c_str()));
    p.velkorJobID(::string(o.job.c_str()));
    // The replacement of an empty directory happens here and not in Order, because ckpt_dir is
    // known only once the harness exists.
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

// Follows one order to its end. The scripted tool writes to both outputs and exits with 7; the
// final update carries that 7 and the error text "half done", while "saving" from standard output
// appears in neither update.
TEST_F(MasterToolsTest, CheckpointRunsAsTheOwnerAndTheScheddGetsItsResult) {
  startNode();
  tools->script("mv_vkcr-checkpoint", "", {"out saving\\n", "err half done\\n", "exit 7"});
  ASSERT_TRUE(sendOrder(Order()));
  // The schedd's update is the last step of a checkpoint, so once it is here the run has been
  // recorded and can be read.
  ASSERT_TRUE(schedd->waitCount(CkptUpdateCmd, 1, 20000)) << m->log();
  EXPECT_EQ(std::vector<std::string>{"event=3 rc=7 step=n1.9.0 msg=half done\n"}, updates(*schedd));
  ASSERT_TRUE(startd->waitCount(CkptUpdateCmd, 1, 20000));
  EXPECT_EQ(std::vector<std::string>{"event=1 rc=0 step=n1.9.0 msg="}, updates(*startd));
  std::vector<ToolFolder::Run> runs = tools->runs("mv_vkcr-checkpoint");
  ASSERT_EQ(1u, runs.size());
  // The whole vector is compared, so an added, missing or reordered argument fails the test. The
  // job id stands directly behind the tool, which is why an id that begins with a dash is refused
  // in the next test.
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
  // Each case starts from the valid default order and changes one field, so the refusal text can
  // come only from that field.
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
    // The orders go out one at a time and n grows with each, so after the wait the last update is
    // the answer to this case. It also proves that the earlier cases were answered.
    ASSERT_TRUE(startd->waitCount(CkptUpdateCmd, ++n, 20000)) << m->log();
    std::string got = updates(*startd).back();
    // Finding the text at position 0 is a test for the prefix; the message number and the reason
    // may then stand anywhere behind it.
    EXPECT_EQ(0u, got.find("event=4 rc=0 step=n1.9.0 msg=")) << got;
    EXPECT_NE(std::string::npos, got.find("2512-753")) << got;
    EXPECT_NE(std::string::npos, got.find(c.text)) << got;
  }
  // Not from a daemon's port: not even read.
  ASSERT_TRUE(sendOrder(Order(), false));
  // An order without a step id is only logged.
  Order nostep;
  // This order comes after the one from the unprivileged port. Waiting for its log line gives the
  // master time to act before the counts are taken; neither order may raise n.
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
  // The tool waits until a signal comes, which keeps it running while two aborts are sent.
  tools->script("mv_vkcr-checkpoint", "", {"wait-signal"});
  ASSERT_TRUE(sendOrder(Order()));
  // The abort has to find a running tool, so the test waits for the recorded run and not just for
  // the order to be written.
  ASSERT_TRUE(tools->waitRuns("mv_vkcr-checkpoint", 1, 20000)) << m->log();
  // An abort for another step changes nothing and is not answered.
  Order other;
  other.step = "n1.10.0";
  other.type = CKPT_ABORT;
  ASSERT_TRUE(sendOrder(other));
  // Waiting for this line makes sure the abort of the other step has been taken up before the
  // right one is sent; otherwise the single SIGINT counted below would prove nothing about it.
  ASSERT_TRUE(m->waitLog("CKPT: CkptOrder: step=n1.10.0", 1, 20000));
  Order abort;
  abort.type = CKPT_ABORT;
  ASSERT_TRUE(sendOrder(abort));
  ASSERT_TRUE(schedd->waitCount(CkptUpdateCmd, 1, 20000)) << m->log();
  std::string got = updates(*schedd)[0];
  // A tool ended by a signal has no exit code, so the update carries rc=-1 and names the signal in
  // its message; 2 is SIGINT.
  EXPECT_EQ(0u, got.find("event=3 rc=-1 step=n1.9.0")) << got;
  EXPECT_NE(std::string::npos, got.find("signal = 2)")) << got;
  EXPECT_EQ(1, m->logCount("CKPT: ABORT checkpoint for step n1.9.0. Sending SIGINT to pid"));
  // Only the start of the checkpoint went to the startd (its queue is not
  // the schedd's, so it may arrive after the final update).
  ASSERT_TRUE(startd->waitCount(CkptUpdateCmd, 1, 20000)) << m->log();
  EXPECT_EQ(1, startd->count(CkptUpdateCmd));
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

// Set before startNode because the master copies its environment from this process when it starts,
// and the tool gets it from the master.
TEST_F(MasterToolsTest, StoppingTheMasterTerminatesItsTools) {
  // A log the tool is given already is left alone.
  setenv("MV_VKCR_LOG", "/tmp/given.log", 1);
  startNode();
  tools->script("mv_vkcr-checkpoint", "", {"wait-signal"});
  ASSERT_TRUE(sendOrder(Order()));
  ASSERT_TRUE(tools->waitRuns("mv_vkcr-checkpoint", 1, 20000)) << m->log();
  // The run is copied while the tool is still alive; its pid is needed after the master has gone.
  ToolFolder::Run run = tools->runs("mv_vkcr-checkpoint")[0];
  EXPECT_EQ("/tmp/given.log", run.log);
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000)) << m->log();
  // The closing dot belongs to the search text: without it pid 123 would also match a line about
  // pid 1234.
  EXPECT_EQ(1, m->logCount("Sending SIGTERM to pid " + std::to_string(run.pid) + "."));
  // The end of the master and the end of the tool are not one event, so the tool gets a moment to
  // disappear.
  EXPECT_TRUE(eventually([&] { return !MasterHarness::alive(run.pid); }));
}

TEST_F(MasterToolsTest, MigrationOutcomesFollowTheToolsEndAndStatus) {
  startNode();
  // A status line is this marker, any text up to the first "|", then the return code and one value
  // per host moved from. For h1 and h2, " word|0|5|7" gives rc=0 and status=5,7; with three hosts
  // the same line is one value short and the migration counts as failed.
  const std::string marker = "$$mv_vkcr-migrate:";
  // A row's position gives its step: row 1 is n1.1.0, row 2 n1.2.0. Some expected messages contain
  // that id, so a new row belongs at the end, or those texts have to change with it.
  struct Case {
    const char* what;
    int type;
    std::vector<std::string> from;
    // Output may come in pieces: " w|6" and "|1|2" are joined before they are read, which gives
    // rc=6 and status=1,2. Fields are read by their leading digits, so "7abc" is 7 and "x" is 0.
    std::vector<std::string> script;
    // A std::string because one row builds its text: 300000 characters of error output written
    // after standard output was closed. That is more than a pipe holds by default on Linux, so the
    // master has to go on reading after the first stream ends, or the tool would block.
    std::string final_update;  // "event=.. rc=.. status=.. msg=" and the start of the message
    // Null asks for an exact match of the whole update. Otherwise final_update is a prefix and
    // this text must occur exactly once.
    const char* text;          // a part of the message, or null
  } cases[] = {
      {"complete status", MIGRATE_START, {"h1", "h2"}, {"out moving\\n" + marker + " word|0|5|7\\n", "exit 0"},
       "event=1 rc=0 status=5,7 msg=", nullptr},
      {"too few status fields", MIGRATE_START, {"h1", "h2", "h3"}, {"out " + marker + " word|0|5|7\\n", "exit 0"},
       "event=2 rc=2 status= msg=", "2512-768 Step n1.2.0 was vacated"},
      {"no status line", MIGRATE_START, {"h1"}, {"out just talk\\n", "exit 0"}, "event=2 rc=2 status= msg=",
       "2512-768 Job step n1.3.0 was vacated"},
      {"interrupted before its status", MIGRATE_START, {"h1"}, {"kill 2"}, "event=2 rc=1 status= msg=",
       "signal = 2)"},
      {"interrupted after its status", MIGRATE_START, {"h1"}, {"out " + marker + " w|4|9\\n", "kill 2"},
       "event=1 rc=4 status=9 msg=", nullptr},
      {"exit code 3", MIGRATE_START, {"h1"}, {"err no room\\n", "exit 3"}, "event=2 rc=1 status= msg=no room\n",
       nullptr},
      {"exit code 3 despite a status", MIGRATE_START, {"h1"}, {"out " + marker + " w|0|1\\n", "err stop\\n", "exit 3"},
       "event=2 rc=1 status= msg=stop\n", nullptr},
      {"status without a separator", MIGRATE_START, {"h1"}, {"out " + marker + " broken\\n", "exit 0"},
       "event=2 rc=2 status= msg=", "2512-768 Job step n1.8.0 was vacated"},
      {"fields read as leading digits", MIGRATE_START, {"h1", "h2"}, {"out " + marker + "|7abc|x|3\\n"},
       "event=1 rc=7 status=0,3 msg=", nullptr},
      {"status split over writes", MIGRATE_START, {"h1", "h2"}, {"out " + marker + " w|6", "out |1|2\\n"},
       "event=1 rc=6 status=1,2 msg=", nullptr},
      {"much error text after the output ended", MIGRATE_START, {"h1"}, {"close-out", "fill-err 300000", "exit 3"},
       "event=2 rc=1 status= msg=" + std::string(300000, 'x'), nullptr},
      {"resume that fails", MIGRATE_RESUME, {}, {"err cannot resume\\n", "exit 4"},
       "event=2 rc=2 status= msg=cannot resume\n", nullptr},
      {"resume killed", MIGRATE_RESUME, {}, {"kill 9"}, "event=2 rc=2 status= msg=", nullptr},
      {"root credential", MIGRATE_START, {"h1"}, {}, "event=2 rc=1 status= msg=", "never runs with a root credential"},
      {"host like an option", MIGRATE_START, {"h1", "-x"}, {}, "event=2 rc=1 status= msg=", "begin with \"-\""},
      {"job id like an option", MIGRATE_RESUME, {}, {}, "event=2 rc=2 status= msg=", "begin with \"-\""},
  };
  // Only a job manager orders migrations.
  Migration not_schedd;
  // Step and job are used by no row, so an update or a run for this order could not be mistaken
  // for another's.
  not_schedd.step = "n1.98.0";
  not_schedd.job = "mj98";
  ASSERT_TRUE(sendMigration(not_schedd, MV_XactStartd));
  // A resume that works sends nothing.
  Migration ok_resume;
  ok_resume.step = "n1.99.0";
  ok_resume.job = "mj99";
  ok_resume.type = MIGRATE_RESUME;
  tools->script("mv_vkcr-resume", "mj99", {"exit 0"});
  ASSERT_TRUE(sendMigration(ok_resume));
  // All orders are sent before any result is awaited, so the tools may run side by side. Each job
  // has its own script, set before its order, which keeps them apart.
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    Migration o;
    o.step = "n1." + std::to_string(i + 1) + ".0";
    // A std::string, so that the comparisons below look at the characters and not at the addresses
    // of two literals.
    const std::string what = c.what;
    o.job = what == "job id like an option" ? "-j" : "mj" + std::to_string(i + 1);
    o.type = c.type;
    o.from = c.from;
    o.root = what == "root credential";
    tools->script(c.type == MIGRATE_START ? "mv_vkcr-migrate" : "mv_vkcr-resume", o.job, c.script);
    ASSERT_TRUE(sendMigration(o));
  }
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::string step = "n1." + std::to_string(i + 1) + ".0";
    ASSERT_TRUE(waitFinal(step, 30000)) << m->log();
    std::vector<std::string> got = migrationUpdates(step);
    // One update per step: these orders are not verbose, so nothing but the final result may
    // arrive.
    ASSERT_EQ(1u, got.size());
    if (c.text == nullptr) {
      EXPECT_EQ(c.final_update, got[0]);
    } else {
      EXPECT_EQ(0u, got[0].find(c.final_update)) << got[0];
      size_t at = got[0].find(c.text);
      EXPECT_NE(std::string::npos, at) << got[0];
      // Looks for a second occurrence. If the first search failed, at + 1 wraps round to 0 and the
      // search fails again, so a missing text is reported once.
      EXPECT_EQ(std::string::npos, got[0].find(c.text, at + 1)) << got[0];
    }
  }
  // A successful resume is silent, so its end is taken from the log; only after that does an empty
  // list of updates mean anything.
  ASSERT_TRUE(m->waitLog("n1.99.0: /mv_vkcr-resume exits with rc=0, termsig=0", 1, 20000)) << m->log();
  EXPECT_TRUE(migrationUpdates("n1.99.0").empty());
  EXPECT_TRUE(migrationUpdates("n1.98.0").empty());
  EXPECT_TRUE(m->waitLog("only a job manager may order a migration", 1, 20000));
  // The three are the rows whose tool exits with 0 but leaves no usable status: too few fields, no
  // status line and no separator. They are also the starts that end with rc=2.
  EXPECT_EQ(3, m->logCount("Status returned from mv_vkcr-migrate is not valid"));
  // The tools ran as the owner with their exact argument vectors; refused
  // orders ran nothing.
  std::vector<ToolFolder::Run> runs = tools->runs("mv_vkcr-migrate");
  // Of the thirteen start rows, the root credential and the host "-x" are refused before a tool
  // runs, which leaves eleven.
  EXPECT_EQ(11u, runs.size());
  bool seen_first = false;
  for (const ToolFolder::Run& r : runs) {
    EXPECT_EQ(static_cast<int>(user.pw_uid), r.uid);
    // With two hosts the job id is the eighth argument, index 7. A run with one host has just
    // seven arguments, so the size is checked first.
    if (r.args.size() > 7 && r.args[7] == "mj1") {
      seen_first = true;
      EXPECT_EQ((std::vector<std::string>{tools->bin() + "/mv_vkcr-migrate", "-F", "h1", "h2", "-T", "t1", "-j", "mj1"}),
                r.args);
    }
  }
  EXPECT_TRUE(seen_first);
  for (const ToolFolder::Run& r : tools->runs("mv_vkcr-resume")) {
    ASSERT_EQ(3u, r.args.size());
    EXPECT_EQ(tools->bin() + "/mv_vkcr-resume", r.args[0]);
    EXPECT_EQ("-j", r.args[1]);
  }
  // The successful resume and the rows that fail and are killed; the job id "-j" never reaches a
  // tool.
  EXPECT_EQ(3u, tools->runs("mv_vkcr-resume").size());
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

TEST_F(MasterToolsTest, VerboseMigrationSendsTheToolsMessages) {
  startNode();
  // One line holds a message, the marker and trailing text. Only "hello " before the marker is
  // sent as a message, and the last field "3 not a message" is read as 3.
  tools->script("mv_vkcr-migrate", "mj1", {"out hello $$mv_vkcr-migrate: w|0|3 not a message\\n", "exit 0"});
  Migration o;
  o.step = "n1.1.0";
  o.job = "mj1";
  o.verbose = true;
  ASSERT_TRUE(sendMigration(o));
  ASSERT_TRUE(waitFinal(o.step, 20000)) << m->log();
  // The order matters as well: the message with event 3 comes before the final update, whose own
  // message is empty.
  EXPECT_EQ((std::vector<std::string>{"event=3 rc=0 status= msg=hello ", "event=1 rc=0 status=3 msg="}),
            migrationUpdates(o.step));
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

// Asks the master whether it knows a migration of 'step' (239, verify):
// its answer, or -100.
int verify(const MasterHarness& m, const std::string& step) {
  int fd = connectFrom(m.address(), m.address(), m.port());
  if (fd < 0) return -100;
  MvStream* s = fwork::openStream(fd);
  if (s == nullptr) return -100;
  // Allocated on the heap and counted: the reference taken here is released after the stream is
  // closed, on success and on failure alike.
  MigrateUpdateData* d = new MigrateUpdateData();
  d->get_ref("test");
  d->step_id = ::string(step.c_str());
  d->event = MigrateUpdateData::MIGRATE_VERIFY;
  Element* e = d;
  int answer = -100;
  if (fwork::writeHeader(*s, makeRouteFlag(MV_XactSchedd, MV_XactMaster, MigrateUpdateCmd)) && s->route(e) &&
      s->endofrecord(TRUE)) {
    // Turns the same stream round to read the answer. A broken read or record end resets the value
    // to -100, so a half-read number is not taken for the master's 0 or 1.
    s->decode();
    if (!s->route(answer) || !s->skiprecord()) answer = -100;
  }
  fwork::closeStream(s);
  d->rel_ref("test");
  return answer;
}

TEST_F(MasterToolsTest, AbortAndVerificationFindOnlyTheRunningToolOfTheStep) {
  startNode();
  tools->script("mv_vkcr-migrate", "mj1", {"wait-signal"});
  Migration o;
  o.step = "n1.1.0";
  o.job = "mj1";
  ASSERT_TRUE(sendMigration(o));
  ASSERT_TRUE(tools->waitRuns("mv_vkcr-migrate", 1, 20000)) << m->log();
  // The answer is 1 while a tool runs for the step and 0 when there is none, so both calls
  // together show that the step id is compared.
  EXPECT_EQ(1, verify(*m, "n1.1.0"));
  EXPECT_EQ(0, verify(*m, "n1.2.0"));
  // An abort that finds no tool changes nothing.
  Migration other;
  other.step = "n1.2.0";
  other.type = MIGRATE_ABORT;
  ASSERT_TRUE(sendMigration(other));
  ASSERT_TRUE(m->waitLog("n1.2.0: no migration tool runs for the step; nothing to abort.", 1, 20000)) << m->log();
  EXPECT_EQ(1, verify(*m, "n1.1.0"));
  // The job is left empty: the master finds the tool by its step.
  Migration abort;
  abort.step = "n1.1.0";
  abort.type = MIGRATE_ABORT;
  ASSERT_TRUE(sendMigration(abort));
  ASSERT_TRUE(waitFinal("n1.1.0", 20000)) << m->log();
  std::vector<std::string> got = migrationUpdates("n1.1.0");
  ASSERT_EQ(1u, got.size());
  // The stopped tool wrote no status, so the update is a failure with rc=1 and an empty status
  // list; the message number tells it from a tool that failed by itself.
  EXPECT_EQ(0u, got[0].find("event=2 rc=1 status= msg=")) << got[0];
  EXPECT_NE(std::string::npos, got[0].find("2512-841")) << got[0];
  // Delivered: the master no longer knows the migration.
  EXPECT_TRUE(eventually([&] { return verify(*m, "n1.1.0") == 0; }));
  m->signal(SIGTERM);
  EXPECT_EQ(0, m->waitExit(30000));
}

}  // namespace
