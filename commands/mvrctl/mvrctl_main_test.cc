// The daemon control command, run as a program against stand-in masters
// on loopback addresses and a stand-in remote shell that logs its
// arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/api/common/ctl_parms.h"
#include "lib/config/config_reader.h"
#include "platform/mvrdbapi/config_db.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/tmv_registered_host.h"
#include "platform/mvrdbapi/tx_object.h"
#include "testing/admin/standin_master.h"
#include "testing/run_program.h"
#include "testing/standins/resmgr_harness.h"

namespace {

// The SQLite ODBC driver leaks what it allocates when it reads its data
// source settings, and it is unloaded before the program ends, so a leak
// check cannot tell its allocations from the program's: under the
// sanitizers the programs that open a database run without it.
std::pair<std::string, std::optional<std::string>> driverLeaksIgnored() {
  // Options already set are kept. The addition stands last because a later sanitizer option
  // overrides an earlier one.
  const char* now = getenv("ASAN_OPTIONS");
  return {"ASAN_OPTIONS", std::string(now != nullptr ? now : "") + ":detect_leaks=0"};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MvrCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morv_mvrctl_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    log_ = dir_ + "/argv.log";
    // Both masters listen on the one master port of the configuration.
    auto masters = StandInMaster::onOnePort({"127.0.0.2", "127.0.0.3"});
    // Stops here if a listener is missing, before the two elements are taken.
    ASSERT_EQ(2u, masters.size());
    nodeA_ = std::move(masters[0]);
    nodeB_ = std::move(masters[1]);
    schedd_.reset(new StandInMaster("127.0.0.3"));
    ASSERT_TRUE(schedd_->ok());
    configure();
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }

  // The configuration: nodeA (this host), nodeB, nodeC (nothing listens).
  void configure(const std::string& extra = "", const std::string& admin = ResmgrHarness::userName(),
                 const std::string& rsh = MORV_ARGV_LOGGER) {
    std::ofstream(dir_ + "/Morv.cfg") << "MorvConfig = " << dir_ << "/cfg\n";
    // 'extra' is placed before the first machine entry, where the cluster-wide keywords stand, so
    // that it does not become part of a machine.
    std::ofstream(dir_ + "/cfg") << "MORV_ADMIN = " << admin << "\n"
                                 << "MASTER_STREAM_PORT = " << nodeA_->port() << "\n"
                                 << "SCHEDD_STREAM_PORT = " << schedd_->port() << "\n"
                                 << "MASTER = " << MORV_ARGV_LOGGER << "\n"
                                 << "MV_RSH_COMMAND = " << rsh << "\n"
                                 << "BIN = /opt/morv/bin\n"
                                 << "MASTER_COREDUMP_DIR = /var/tmp/cores\n"
                                 << extra << "nodeA: type = machine\n  address = 127.0.0.2\n"
                                 << "nodeB: type = machine\n  address = 127.0.0.3\n"
                                 << "nodeC: type = machine\n  address = 127.0.0.4\n"
                                 << "small: type = class\n";
  }

  ProgramResult run(const std::vector<std::string>& args, const ProgramEnv& more = {}) {
    // MORV_LOCAL_HOST makes the program take itself for nodeA, whatever machine the test runs on.
    ProgramEnv env = {{"MORV_MASTER_CONFIG", dir_ + "/Morv.cfg"},
                      {"MORV_LOCAL_HOST", std::string("nodeA")},
                      {"MORV_ARGV_LOG", log_},
                      {"MORV_ARGV_LOG_EXIT", std::nullopt},
                      {"LANG", std::string("en_US.UTF-8")},
                      driverLeaksIgnored()};
    // Placed after the defaults so that a test can replace one of them, as the quoting test does
    // with LANG.
    env.insert(env.end(), more.begin(), more.end());
    return runProgram(MVRCTL_BINARY, args, env, 60000);
  }
  std::string argvLog() { return dbtest::readFile(log_); }

  std::string dir_, log_;
  std::unique_ptr<StandInMaster> nodeA_, nodeB_, schedd_;
};

// Command lines that end during parsing. Status 0 for -x and -? beside 1 for -a and a bad keyword
// pins down which usage path was taken.
TEST_F(MvrCtlTest, OptionsAndKeywords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // A part of the output is enough, because an error message is usually followed by the usage
    // text.
    const char* says;
  } cases[] = {
      {{"-h", "a", "-g", "stop"}, 1, "2512-039 The -g option is not compatible with any of the following options: -h."},
      {{"-g", "-h", "a", "stop"}, 1, "2512-039 The -h option is not compatible with any of the following options: -g."},
      {{"-q", "-x"}, 0, "Usage: mvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>"},
      {{"-?"}, 0, "Usage: mvrctl"},
      {{"-H"}, 0, "\t\t\"purge <machinelist>\""},
      {{"-a", "stop"}, 1, "Where <keyword> is one of"},
      {{"stop", "-"}, 1, "Where <keyword> is one of"},
      {{}, 1, "Where <keyword> is one of"},
      {{"restart"}, 1, "2512-182 The keyword restart is not valid."},
      {{"purge"}, 1, "2512-181"},
      {{"capture"}, 1, "2512-185"},
      {{"dumplogs", "all"}, 1, "2512-040 Invalid input specified: \"all\" is not valid for \"dumplogs\"."},
      {{"-v"}, 0, "mvrctl"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    ProgramResult r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
  }
  // -q comes first here, so the help that -H asks for is suppressed while the status stays 0.
  ProgramResult r = run({"-q", "-H"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.output);
  // Several of the cases name a real keyword such as stop; none of them may have reached the
  // master.
  EXPECT_TRUE(nodeA_->arrivals().empty());
}

// Follows each request from the command line to the daemon that receives it: its type, the words
// it carries and the user. Words that only select the type are not sent, so "drain startd small"
// arrives as DRAINCLASS with "small" alone.
TEST_F(MvrCtlTest, RequestsGoToTheMasterOfEachHost) {
  struct Case {
    std::vector<std::string> args;
    StandInMaster* to;
    CtlType type;
    std::vector<std::string> words;
    const char* host;
  } cases[] = {
      {{"drain"}, nodeA_.get(), DRAIN, {}, "nodeA"},
      {{"-h", "nodeB", "drain", "startd"}, nodeB_.get(), DRAINSTARTD, {}, "nodeB"},
      {{"-h", "127.0.0.3", "resume", "schedd"}, nodeB_.get(), RESUMESCHEDD, {}, "nodeB"},
      {{"drain", "startd", "small"}, nodeA_.get(), DRAINCLASS, {"small"}, "nodeA"},
      {{"resume", "startd", "allclasses"}, nodeA_.get(), RESUMECLASS, {"allclasses"}, "nodeA"},
      {{"capture", "ev1"}, nodeA_.get(), CAPTURE, {"ev1"}, "nodeA"},
      {{"dumplogs", "locks"}, nodeA_.get(), DUMPLOCKS, {}, "nodeA"},
      {{"-h", "nodeB", "purge", "m1", "m2"}, schedd_.get(), PURGE, {"m1", "m2"}, "nodeB"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    size_t before = c.to->arrivals().size();
    ProgramResult r = run(c.args);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(contains(r.output, "Sent " + c.args[c.args[0] == "-h" ? 2 : 0] + " command to host " + c.host))
        << r.output;
    ASSERT_EQ(before + 1, c.to->arrivals().size());
    StandInMaster::Arrival a = c.to->arrivals().back();
    EXPECT_EQ(71, a.number);
    EXPECT_EQ(c.type, a.type);
    EXPECT_EQ(c.words, a.words);
    EXPECT_EQ(ResmgrHarness::userName(), a.user);
  }
  ProgramResult r = run({"-q", "drain"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.output);  // quiet: no "Sent" line
}

// Three kinds of failure: an answer of -1 gives the general message, -3 the one about the
// administrator, and a class missing from the configuration ends with 22 before a request is made.
TEST_F(MvrCtlTest, FailuresAreCountedAndReported) {
  nodeA_->answer(-1);
  ProgramResult r = run({"flush"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2512-183 Error occurred sending flush command to nodeA")) << r.output;
  nodeA_->answer(-3);
  r = run({"flush"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2512-025")) << r.output;
  r = run({"-h", "nodeC", "stop"});  // nothing listens there
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2512-183 Error occurred sending stop command to nodeC")) << r.output;
  size_t before = nodeA_->arrivals().size();
  r = run({"drain", "startd", "nosuchclass"});
  EXPECT_EQ(22, r.status) << r.output;
  EXPECT_EQ(before, nodeA_->arrivals().size());  // nothing sent
}

// Compares the complete log, so the order and the number of program starts count too. Lines
// without a host come from the local master, lines beginning with nodeB from the remote shell.
TEST_F(MvrCtlTest, StartRunsTheMasterHereAndMvrctlThere) {
  ProgramResult r = run({"-q", "start", "drained"});
  EXPECT_EQ(0, r.status) << r.output;
  r = run({"start"});
  EXPECT_TRUE(contains(r.output, "Attempting to start Morvane on host nodeA")) << r.output;
  r = run({"-h", "nodeB", "start", "drained"});
  EXPECT_EQ(0, r.status) << r.output;
  // The joined form of -q and -h. The remote mvrctl receives -q before its keyword, where its own
  // option parsing still accepts it.
  r = run({"-qh", "nodeB", "start"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("-q|-d|-C|/var/tmp/cores\n"
            "-C|/var/tmp/cores\n"
            "nodeB|-n|/opt/morv/bin/mvrctl|start|drained\n"
            "nodeB|-n|/opt/morv/bin/mvrctl|-q|start\n",
            argvLog());
  // Starting runs programs only; no request goes to a master, not even to one that is listening.
  EXPECT_TRUE(nodeA_->arrivals().empty());
  EXPECT_TRUE(nodeB_->arrivals().empty());
}

// No resource manager is started here, so -g falls back to the three configured machines. nodeC
// alone causes status 1, and the other two still receive their request.
TEST_F(MvrCtlTest, WithoutAResourceManagerTheClusterIsTheConfiguredMachines) {
  ProgramResult r = run({"-g", "suspend"});
  EXPECT_EQ(1, r.status) << r.output;  // nodeC has no master
  EXPECT_TRUE(contains(r.output, "the machines of the configuration are used")) << r.output;
  EXPECT_TRUE(contains(r.output, "Sent suspend command to host nodeA")) << r.output;
  EXPECT_TRUE(contains(r.output, "Sent suspend command to host nodeB")) << r.output;
  EXPECT_TRUE(contains(r.output, "2512-183 Error occurred sending suspend command to nodeC")) << r.output;
  ASSERT_EQ(1u, nodeA_->arrivals().size());
  EXPECT_EQ(SUSPEND, nodeA_->arrivals()[0].type);
  ASSERT_EQ(1u, nodeB_->arrivals().size());
}

TEST_F(MvrCtlTest, OnlyStartIsLeftToOtherUsers) {
  // Names another administrator, so the user running the test lacks the right that drain needs.
  configure("", "someone_else");
  ProgramResult r = run({"start"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("-C|/var/tmp/cores\n", argvLog());
  r = run({"drain"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2512-025 Only the Morvane administrator is permitted to issue this command.")) << r.output;
  EXPECT_TRUE(nodeA_->arrivals().empty());
}

// A host that looks like an option is refused before the remote shell runs. The final log proves
// it: it holds just the two lines of the version commands.
TEST_F(MvrCtlTest, RemoteWordsAreQuotedAndOptionLikeHostsRefused) {
  ProgramResult r = run({"-h", "-oProxyCommand=x", "start"});
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "is not valid")) << r.output;
  r = run({"-h", "nodeB", "version"}, {{"LANG", std::string("x;reboot")}});
  EXPECT_EQ(0, r.status) << r.output;
  r = run({"version"});
  EXPECT_EQ(0, r.status) << r.output;
  // The LANG word is quoted as a whole because of the ';', while the program path and -E need no
  // quotes. The local call passes -E alone.
  EXPECT_EQ(std::string("nodeB|-n|'LANG=x;reboot'|") + MORV_ARGV_LOGGER + "|-E\n-E\n", argvLog());
}

TEST_F(MvrCtlTest, LocalOnlyKeywords) {
  // The message about -g does not end the command: the check still runs on this host and the
  // status is 0.
  ProgramResult r = run({"-g", "ckconfig"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "2512-040 Invalid input specified: \"ckconfig\" is not valid for \"-g\".")) << r.output;
  EXPECT_EQ("-c\n", argvLog());  // the local master program only
  // rmshm here needs no configuration at all.
  unlink((dir_ + "/Morv.cfg").c_str());
  r = run({"rmshm"});
  EXPECT_EQ(0, r.status) << r.output;
  // The counterpart to rmshm: other keywords do read the configuration and stop with the name of
  // the missing file.
  r = run({"drain"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2512-034 File " + dir_ + "/Morv.cfg not found.")) << r.output;
}

// Only a lower bound is tested, so a slow machine cannot make this fail. The steady clock is not
// moved by changes of the system time.
TEST_F(MvrCtlTest, RecyclePausesAfterEachHost) {
  auto start = std::chrono::steady_clock::now();
  ProgramResult r = run({"recycle"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_EQ(1u, nodeA_->arrivals().size());
  EXPECT_EQ(RECYCLE, nodeA_->arrivals()[0].type);
}

// The lower-case value in the first case checks that the mechanism's name is compared without
// regard to case. That case lacks both groups, yet only the first one is reported.
TEST_F(MvrCtlTest, SecurityMechanismNeedsItsGroups) {
  struct Case {
    const char* extra;
    const char* missing;
  } cases[] = {
      {"SEC_ENABLEMENT = trelvo\n", "SEC_ADMIN_GROUP"},
      {"SEC_ENABLEMENT = TRELVO\nSEC_ADMIN_GROUP = admins\n", "SEC_SERVICES_GROUP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    configure(c.extra);
    ProgramResult r = run({"drain"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(contains(r.output, std::string("2512-191 TRELVO is enabled for this Morvane cluster. The ") + c.missing +
                                       " keyword of the configuration file must be assigned a value."))
        << r.output;
  }
  // With both groups a refusal names the administrators' group.
  configure("SEC_ENABLEMENT = TRELVO\nSEC_ADMIN_GROUP = admins\nSEC_SERVICES_GROUP = services\n");
  // The same answer gives message 2512-025 when the mechanism is not enabled; here it has to give
  // the one that names the group.
  nodeA_->answer(-3);
  ProgramResult r = run({"drain"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2512-193 TRELVO is enabled for this Morvane cluster. Only members of the UNIX group "
                                 "admins are permitted to issue this command.")) << r.output;
}

// A drain on this host needs no remote shell, but the configured path is checked all the same and
// ends the command before the request.
TEST_F(MvrCtlTest, MissingRemoteShellStopsBeforeAnyHost) {
  configure("", ResmgrHarness::userName(), "/no/such/rsh");
  ProgramResult r = run({"drain"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2512-629 The configuration keyword MV_RSH_COMMAND is set to \"/no/such/rsh\"")) << r.output;
  EXPECT_TRUE(nodeA_->arrivals().empty());
}

// With a configuration from the database, stop, recycle and reconfig run the configurator on the
// hosts instead of asking the masters. The test is skipped where the database cannot be opened.
TEST_F(MvrCtlTest, ConfigurationFromTheDatabaseGoesThroughTheConfigurator) {
  dbtest::ScratchDatabase db;
  if (!db.open(dbtest::SQLITE)) GTEST_SKIP() << db.skipReason() << db.error();
  {
    // The same configuration, in the database, and two registered hosts.
    ConfigReader reader;
    // Reads the file that SetUp wrote, so the database describes the same cluster, ports and
    // argument logger as in the other tests.
    std::unique_ptr<ConfigData> data = reader.read((dir_ + "/cfg").c_str());
    ASSERT_NE(nullptr, data);
    ConfigDBModel none, model;
    ConfigDB::fromData(*data, &model);
    DBConnection conn(db.dsn(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(db_ok(conn.connect()));
    TxObject tx(&conn);
    // The cluster, its configuration and the registered hosts become visible together with the one
    // commit below.
    tx.setAutoCommit(false);
    int id = ConfigDB::ensureCluster(&tx, nullptr);
    ASSERT_EQ(0, ConfigDB::write(&tx, id, none, model));
    // nodeA is left out on purpose of the check: with -g only the registered hosts may be visited,
    // not every configured machine.
    for (const char* h : {"nodeB", "nodeC"}) {
      TMV_RegisteredHost row;
      row.hostname(h);
      row.configHost("nodeA");
      row.registeredTime(1);
      ASSERT_TRUE(db_ok(tx.insert(&row)));
    }
    ASSERT_TRUE(db_ok(tx.commit()));
  }
  // Replaces the reference to the file by one to the database; from here on the program finds its
  // configuration there.
  std::ofstream(dir_ + "/Morv.cfg") << "MorvDB = " << db.dsn() << "\n";
  // nodeC succeeds although nothing listens there, because the logger standing in for the remote
  // shell is all that runs.
  ProgramResult r = run({"-g", "reconfig"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "Sent reconfig command to host nodeC")) << r.output;
  r = run({"-h", "nodeB", "stop"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("nodeB|-n|/usr/bin/Morv_configurator|-u|reconfig\n"
            "nodeC|-n|/usr/bin/Morv_configurator|-u|reconfig\n"
            "nodeB|-n|/usr/bin/Morv_configurator|-u|stop\n",
            argvLog());
  // nodeB's master is listening, so an empty list shows that the stop went through the
  // configurator alone.
  EXPECT_TRUE(nodeB_->arrivals().empty());  // no request to a master
  // A remote side that fails is a failure.
  r = run({"-h", "nodeB", "recycle"}, {{"MORV_ARGV_LOG_EXIT", std::string("1")}});
  // execCommand returns -1 for the failed remote side, and as an exit status that reads 255.
  EXPECT_EQ(255, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "Unable to reach host nodeB.")) << r.output;
  // Other requests still go to the master.
  r = run({"-h", "nodeB", "drain"});
  EXPECT_EQ(0, r.status) << r.output;
  // The first request nodeB's master sees in this test, since the earlier commands for nodeB went
  // through the remote shell.
  EXPECT_EQ(1u, nodeB_->arrivals().size());
}

}  // namespace
