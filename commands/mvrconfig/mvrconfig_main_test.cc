// The configuration database command, run as a program against a master
// configuration file and a location file of the test's own and a scratch
// database (SQLite, and PostgreSQL when the test server is set up).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mvrdbapi/db_test_support.h"
#include "testing/run_program.h"

namespace {

using dbtest::Backend;

// Runs the built command as a child process in a scratch directory and checks its exit status, its
// output and the files it leaves. MvrConfigFixture makes the directory, writes the input files and
// points the program at them through environment variables. MvrConfigOptionsTest covers runs that
// fail or finish without a database, while MvrConfigDatabaseTest repeats its tests for each
// backend, often filling the database with initialize() first. An exit status keeps the low eight
// bits of the return value, so -1 is expected as 255 and -3 as 253.
const char kConfig[] =
    "MORV_ADMIN = root\n"
    "LOG = /var/tmp/morv/log\n"
    "ADMIN_FILE = admin\n";

// Gives max_starters three possible sources: nodeA sets 8 itself, nodeB sets nothing but belongs
// to grp1 with 4, and the default is 2. ADMIN_FILE in kConfig is the bare name "admin", the name
// makeDir gives this text next to cfg.
const char kAdmin[] =
    "default: type = machine\n"
    "  max_starters = 2\n"
    "nodeA: type = machine\n"
    "  address = 127.0.0.2\n"
    "  max_starters = 8\n"
    "nodeB: type = machine\n"
    "  address = 127.0.0.3\n"
    "grp1: type = machine_group\n"
    "  machine_list = nodeB\n"
    "  max_starters = 4\n";

// The SQLite ODBC driver leaks what it allocates when it reads its data
// source settings, and it is unloaded before the program ends, so a leak
// check cannot tell its allocations from the program's: under the
// sanitizers the programs that open a database run without it.
std::pair<std::string, std::optional<std::string>> driverLeaksIgnored() {
  // Options already set for the test run are kept and the new one is added after a colon. With the
  // variable unset the result is ":detect_leaks=0".
  const char* now = getenv("ASAN_OPTIONS");
  return {"ASAN_OPTIONS", std::string(now != nullptr ? now : "") + ":detect_leaks=0"};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Has no gtest base of its own, so that it can be combined with both ::testing::Test and
// ::testing::TestWithParam below.
class MvrConfigFixture {
 protected:
  void makeDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morv_mvrconfig_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // The master and location files are only named here, not created. A test that needs one writes
    // it, and others use the absence as their case.
    master_ = dir_ + "/Morv.cfg";
    cfgloc_ = dir_ + "/cfgloc";
    write("cfg", kConfig);
    write("admin", kAdmin);
  }
  void removeDir() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the command is started. An existing file is replaced.
    std::ofstream(path) << text;
    return path;
  }
  std::string read(const std::string& path) { return dbtest::readFile(path); }

  // Runs the command with 'input' on its standard input.
  ProgramResult run(const std::vector<std::string>& args, const std::string& input = "") {
    // A file rather than a pipe holds the input, so the command reads the given lines and then
    // meets the end of input. The default empty text means end of input at once.
    std::string in = write("stdin", input);
    // The child inherits descriptor 0, so the test's own standard input is put aside here,
    // replaced by the file, and put back after the run.
    int saved = dup(0);
    int fd = open(in.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    ProgramEnv env = {{"MORV_MASTER_CONFIG", master_}, {"MORV_CFGLOC", cfgloc_}, driverLeaksIgnored()};
    ProgramResult r = runProgram(MVRCONFIG_BINARY, args, env, 60000);
    dup2(saved, 0);
    close(saved);
    return r;
  }

  std::string dir_, master_, cfgloc_;
};

class MvrConfigOptionsTest : public ::testing::Test, public MvrConfigFixture {
 protected:
  void SetUp() override { makeDir(); }
  void TearDown() override { removeDir(); }
};

TEST_F(MvrConfigOptionsTest, OptionsAndTheirConflicts) {
  // The source does not exist, and that does not matter: the runs in this test end before the
  // command would connect to it.
  write("Morv.cfg", "MorvDB = morv_no_such_source\n");
  // Status 1 belongs to conflicts, -? and the surplus stanza file, 255 to usage errors. Order
  // matters: "-d x -t topo" is a conflict with status 1, because -t checks for -d. "-t topo -d x"
  // passes the parser and is refused later as a usage error with 255.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // a part of the output ("" for none expected)
  } cases[] = {
      {{"-N"}, 255, "Usage: mvrconfig"},
      {{"-q"}, 255, "Usage: mvrconfig"},
      {{"-d", "A", "-c", "B=1"}, 1, "2512-039 The -c option is not compatible with any of the following options: -d, -i, -f, -a, -r."},
      {{"-c", "a=1", "-d", "b"}, 1, "2512-039 The -d option"},
      {{"-d", "b", "-f", "x"}, 1, "2512-039 The -f option is not compatible with any of the following options: -c, -d, -r."},
      {{"-i", "-s"}, 1, "2512-039 The -s option"},
      {{"-h", "hostA", "-s", "-d", "S"}, 255, "Usage: mvrconfig"},
      {{"-c", "=1"}, 255, "Usage: mvrconfig"},
      {{"-c", "y", "x=1"}, 255, "Usage: mvrconfig"},
      {{"-s", "-a", "-f", "f1", "f2"}, 1, "the option -a -f can only accept one parameter."},
      {{"-s", "-a"}, 255, "Usage: mvrconfig"},
      {{"-d", "x", "-t", "topo"}, 1, "2512-039 The -t option"},
      {{"-t", "topo", "-d", "x"}, 255, "Usage: mvrconfig"},
      {{"-x"}, 255, "Usage: mvrconfig"},
      {{"-?"}, 1, "Usage: mvrconfig -? | -H | -v"},
      {{"-H"}, 0, "            -?  Provides a short usage message."},
      {{"-v"}, 0, "mvrconfig"},
      {{"-d", "caf\xc3\xa9"}, 255, "2512-297"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    // Names the arguments in a failure message, since the cases share the same expectations.
    SCOPED_TRACE(name);
    ProgramResult r = run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
  }
  // -s alone chooses no operation: no message at all.
  ProgramResult r = run({"-s"});
  // The operation code stays -1, which is turned away only after the ODBC library was loaded, so
  // this run also needs that library to be present.
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.output);
}

TEST_F(MvrConfigOptionsTest, MasterFileMustNameTheDatabase) {
  ProgramResult r = run({"-d", "max_starters"});  // no master file
  EXPECT_EQ(255, r.status);
  EXPECT_TRUE(contains(r.output, "2539-355 Error processing configuration file. Morv.cfg")) << r.output;
  // The file can now be read but has no MorvDB line, so the failure moves from the missing file to
  // the missing keyword. Both are reported before mvr_config is called.
  write("Morv.cfg", "MorvConfig = /x\n");
  r = run({"-d", "max_starters"});
  EXPECT_EQ(255, r.status);
  EXPECT_TRUE(contains(r.output, "2544-017")) << r.output;
}

TEST_F(MvrConfigOptionsTest, NoDatabaseAnywhere) {
  ProgramResult r = run({"-i", "-q"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2544-011")) << r.output;
  EXPECT_NE(0, access(master_.c_str(), F_OK));  // nothing created
  // The value NONE gets the same answer as having no master file at all.
  write("Morv.cfg", "MorvDB = NONE\n");
  r = run({"-i", "-q"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.output, "2544-011")) << r.output;
}

class MvrConfigDatabaseTest : public ::testing::TestWithParam<Backend>, public MvrConfigFixture {
 protected:
  void SetUp() override {
    // Opened before makeDir, so dir_ can still be empty when the test ends here. TearDown checks
    // for that before it removes anything.
    MORV_OPEN_SCRATCH_DB(db_, GetParam());
    makeDir();
  }
  void TearDown() override {
    if (!dir_.empty()) removeDir();
  }

  // Fills the database through a master file that names it.
  void initialize() {
    write("Morv.cfg", std::string("MorvDB = ") + db_.dsn() + "\n");
    // -q keeps the command from asking questions, so no input is needed. The cfg file brings in
    // the stanzas of kAdmin through its ADMIN_FILE line.
    ProgramResult r = run({"-i", "-q", "-f", dir_ + "/cfg"});
    // A failed ASSERT leaves only this helper; the calling test goes on and reports its own
    // failures after it.
    ASSERT_EQ(0, r.status) << r.output;
    ASSERT_TRUE(contains(r.output, "The database initialization has completed.")) << r.output;
  }

  dbtest::ScratchDatabase db_;
};

TEST_P(MvrConfigDatabaseTest, LocationFileNamesTheDatabaseAndTheMasterFileFollows) {
  write("cfgloc", std::string("type = db2\ndsn = ") + db_.dsn() + "\n");
  // Each line tests a different treatment: an unrelated keyword, the two keywords to be replaced,
  // one that is already commented out, and MorvConfigShmKey, which merely begins like MorvConfig.
  const std::string before =
      "MorvUserid = morv\n"
      "MorvDB = db2\n"
      "# MorvConfig = /old\n"
      "MorvConfig = " + dir_ + "/cfg\n"
      "MorvConfigShmKey = 1234\n";
  write("Morv.cfg", before);
  // A mode other than the 0644 of a newly made master file, so that the check below can tell a
  // kept mode from a fresh one.
  chmod(master_.c_str(), 0640);
  ProgramResult r = run({"-i", "-q"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, dir_ + "/cfg\n")) << r.output;  // the MorvConfig file was used
  // The active MorvDB and MorvConfig lines are commented out in place, the other lines are
  // untouched, and the new MorvDB line goes to the end.
  EXPECT_EQ("MorvUserid = morv\n"
            "#MorvDB = db2\n"
            "# MorvConfig = /old\n"
            "#MorvConfig = " + dir_ + "/cfg\n"
            "MorvConfigShmKey = 1234\n"
            "MorvDB = " + db_.dsn() + "\n",
            read(master_));
  struct stat st;
  ASSERT_EQ(0, stat(master_.c_str(), &st));
  // The mask removes the file type bits, which st_mode holds together with the permissions.
  EXPECT_EQ(0640u, st.st_mode & 07777);

  // The keyword is found in either case and shown in one spelling. Asking twice gives two lines,
  // so repeated keywords are not merged.
  r = run({"-d", "max_starters", "MAX_STARTERS"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("max_starters = 2\nmax_starters = 2\n", r.output);
}

TEST_P(MvrConfigDatabaseTest, MasterFileIsMadeWhenMissing) {
  {
    // A database without the tables: they are made.
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    // conn lives only in this block, so it is destroyed before the command works on the same
    // database.
    ASSERT_TRUE(db_ok(conn.connect()));
    ASSERT_EQ(DB_SUCCESS, DBSchema::drop(&conn));
  }
  write("cfgloc", std::string("type = db2\ndsn = ") + db_.dsn() + "\n");
  // There is no -q, so the command may ask. Without tables there is no data to replace, which is
  // why that question must not appear in the output.
  ProgramResult r = run({"-i", "-f", dir_ + "/cfg"}, "y\n");
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, std::string("Morvane tables are being created in the ") + db_.dsn() + " database.\n"))
      << r.output;
  EXPECT_FALSE(contains(r.output, "Do you want to replace")) << r.output;
  EXPECT_FALSE(contains(r.output, "SQLSTATE")) << r.output;  // the failed probe is not reported
  // A master file made from nothing gets a user and a group line as well as MorvDB. The
  // configuration file given with -f is not recorded in it.
  EXPECT_EQ(std::string("MorvUserid = morv\nMorvGroupid = morv\nMorvDB = ") + db_.dsn() + "\n", read(master_));
  struct stat st;
  ASSERT_EQ(0, stat(master_.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST_P(MvrConfigDatabaseTest, FailedInitializationRestoresTheMasterFile) {
  write("cfgloc", std::string("dsn = ") + db_.dsn() + "\n");
  // No -f is given below, so the file with the unknown keyword is reached through this MorvConfig
  // line.
  const std::string before = "MorvDB = db2\nMorvConfig = " + dir_ + "/bad\n";
  write("Morv.cfg", before);
  write("bad", "LOGS = /x\n");  // an unknown keyword
  ProgramResult r = run({"-i", "-q"});
  EXPECT_EQ(253, r.status) << r.output;  // -3
  EXPECT_TRUE(contains(r.output, "unknown keyword \"LOGS\"")) << r.output;
  EXPECT_TRUE(contains(r.output, "2544-013")) << r.output;
  EXPECT_TRUE(contains(r.output, "The database was not initialized.")) << r.output;
  // Compared as a whole: neither the commented-out lines nor the new MorvDB line of a successful
  // run may remain after the failure.
  EXPECT_EQ(before, read(master_));
}

TEST_P(MvrConfigDatabaseTest, AnswersToTheQuestions) {
  // The scratch database has the tables already: the command asks first.
  write("cfgloc", std::string("dsn = ") + db_.dsn() + "\n");
  const std::string before = "MorvDB = db2\n";
  // Declining is not an error and gives status 0, while input that ends before an answer gives 1.
  // Two questions have to be answered to go through, as "y\nY\n" shows, and capital letters count
  // too.
  struct Case {
    const char* what;
    const char* input;
    int status;
    bool initialized;
  } cases[] = {
      {"no to replacing", "n\n", 0, false},
      {"end of input at the first question", "", 1, false},
      {"something else, then yes and no", "maybe\nyes please\nNo\n", 0, false},
      {"yes and yes", "y\nY\n", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written again for every case, so that each starts from the same master file whatever the
    // case before it did.
    write("Morv.cfg", before);
    ProgramResult r = run({"-i", "-f", dir_ + "/cfg"}, c.input);
    EXPECT_EQ(c.status, r.status) << r.output;
    EXPECT_TRUE(contains(r.output, "Do you want to replace the Morvane configuration data? (y/n): ")) << r.output;
    // This check and the next expect exactly one of the two closing messages in each case.
    EXPECT_EQ(c.initialized, contains(r.output, "The database initialization has completed.")) << r.output;
    EXPECT_EQ(!c.initialized, contains(r.output, "The database was not initialized.")) << r.output;
    if (!c.initialized) {
      EXPECT_EQ(before, read(master_));
    }
  }
}

TEST_P(MvrConfigDatabaseTest, NoConfigurationFileAnywhere) {
  write("cfgloc", std::string("dsn = ") + db_.dsn() + "\n");
  // Neither -f nor a MorvConfig line names a configuration file. The command reports 2544-012 but
  // still succeeds and records the database in the master file.
  write("Morv.cfg", "MorvUserid = morv\n");
  ProgramResult r = run({"-i", "-q"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "2544-012")) << r.output;
  EXPECT_EQ(std::string("MorvUserid = morv\nMorvDB = ") + db_.dsn() + "\n", read(master_));
}

TEST_P(MvrConfigDatabaseTest, TopologyFileAddsItsStanzas) {
  write("cfgloc", std::string("dsn = ") + db_.dsn() + "\n");
  write("Morv.cfg", "MorvUserid = morv\n");
  // The two files refer to each other: nodeA names region west, which is defined in the topology
  // file, and west lists nodeA, which is defined here.
  write("plain", "MORV_ADMIN = root\n"
                 "nodeA: type = machine\n"
                 "  region = west\n");
  std::string topo = write("topo", "mv-config:\n"
                                   "MACHINE_UPDATE_INTERVAL = 60\n"
                                   "mv-regions:\n"
                                   "  west: type = region\n"
                                   "    region_mgr_list = nodeA\n");
  ProgramResult r = run({"-i", "-q", "-f", dir_ + "/plain", "-t", topo});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, topo + "\n")) << r.output;
  // The keyword stood under "mv-config:" in the topology file and is now an ordinary configuration
  // value.
  r = run({"-d", "MACHINE_UPDATE_INTERVAL"});
  EXPECT_EQ("MACHINE_UPDATE_INTERVAL = 60\n", r.output);
  r = run({"-s", "-d", "region=west"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("west:\n  type = region\n  region_mgr_list = nodeA\n", r.output);
}

TEST_P(MvrConfigDatabaseTest, ValuesAreShownWithWhereTheyComeFrom) {
  initialize();
  ProgramResult r = run({"-h", "nodeA", "nodeB", "-d", "max_starters", "LOG", "MORV_ADMIN"});
  EXPECT_EQ(0, r.status) << r.output;
  // The output goes host by host, and within a host in the order of the keywords asked for. nodeA
  // shows its own 8 in one line. nodeB has no max_starters, so it gets two lines and the 4 of
  // grp1, which comes before the default of 2.
  EXPECT_EQ("nodeA:max_starters = 8\n"
            "No configured value has been set for LOG on nodeA.\n"
            "The configured default value: /var/tmp/morv/log is used.\n"
            "No configured value has been set for MORV_ADMIN on nodeA.\n"
            "The configured default value: root is used.\n"
            "No configured value has been set for max_starters on nodeB.\n"
            "The configured value from machine group grp1 4 is used.\n"
            "No configured value has been set for LOG on nodeB.\n"
            "The configured default value: /var/tmp/morv/log is used.\n"
            "No configured value has been set for MORV_ADMIN on nodeB.\n"
            "The configured default value: root is used.\n",
            r.output);
  r = run({"-d", "SPOOL"});  // only a built-in default
  EXPECT_EQ("No configured default value has been set for SPOOL.\n", r.output);
  // An unknown host fails the whole request with -3 instead of falling back to the defaults.
  r = run({"-h", "nodeZ", "-d", "max_starters"});
  EXPECT_EQ(253, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "nodeZ is not in the configuration")) << r.output;
}

TEST_P(MvrConfigDatabaseTest, ChangesAreCheckedBeforeTheyAreWritten) {
  initialize();
  // -N keeps these runs from reconfiguring the cluster. Most refusals give 253; the two with 255
  // have a stanza name or kind that is not acceptable in itself, whatever the database holds.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } refused[] = {
      {{"-N", "-c", "max_starters=many"}, 253, "is not a number"},
      {{"-N", "-c", "NO_SUCH_KEYWORD=1"}, 253, "is not a configuration keyword"},
      {{"-N", "-c", "max_starters=4'); DROP TABLE TMV_ConfigValue; --"}, 253, "max_starters"},
      {{"-N", "-h", "nodeA", "-c", "alias=x\nnodeZ:"}, 253, "control character"},
      {{"-N", "-h", "nodeA", "-c", "alias=x\nnodeZ: type = machine"}, 253, "type cannot be changed"},
      {{"-N", "-h", "nodeA", "-c", "LOG=/x"}, 253, "applies to the whole cluster"},
      {{"-N", "-c", "type=region"}, 253, "cannot be changed"},
      {{"-N", "-s", "-a", "machine=-oProxyCommand=x"}, 255, "not a valid stanza name"},
      {{"-N", "-s", "-a", "machine=nodeA"}, 253, "exists already"},
      {{"-N", "-s", "-a", "printer=p1"}, 255, "is not a stanza kind"},
      {{"-N", "-s", "-r", "machine=nodeQ"}, 253, "There is no machine stanza nodeQ"},
  };
  // A picture of the machine stanzas before the refused changes, compared after the loop to show
  // that none of them left a trace there.
  std::string shown = run({"-s", "-d", "machine"}).output;
  for (const Case& c : refused) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    ProgramResult r = run(c.args);
    EXPECT_EQ(c.status, r.status) << r.output;
    EXPECT_TRUE(contains(r.output, c.says)) << r.output;
  }
  EXPECT_EQ(shown, run({"-s", "-d", "machine"}).output);  // nothing changed

  // "b2" has no "=", so it does not start a new item but continues the value before it: alias
  // becomes "b1 b2".
  ProgramResult r = run({"-N", "-h", "nodeB", "-c", "max_starters=6", "alias=b1", "b2"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("nodeB:max_starters = 6\nnodeB:alias = b1 b2\n", run({"-h", "nodeB", "-d", "max_starters", "alias"}).output);
  // Without -h the change goes to the defaults, and one command may mix a cluster-wide keyword
  // with one of the default machine.
  r = run({"-N", "-c", "MACHINE_UPDATE_INTERVAL=90", "max_starters=3"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("MACHINE_UPDATE_INTERVAL = 90\nmax_starters = 3\n",
            run({"-d", "MACHINE_UPDATE_INTERVAL", "max_starters"}).output);
  r = run({"-N", "-h", "nodeB", "-c", "max_starters="});  // an empty value goes back to inheriting
  EXPECT_EQ(0, r.status) << r.output;
  // With its own 6 gone, nodeB is back to the 4 of grp1 and not to the default, which is 3 by now.
  EXPECT_TRUE(contains(run({"-h", "nodeB", "-d", "max_starters"}).output, "machine group grp1 4"));
}

TEST_P(MvrConfigDatabaseTest, StanzasAreAddedChangedAndRemoved) {
  initialize();
  // One -a takes several stanzas, even of different kinds.
  ProgramResult r = run({"-N", "-s", "-a", "machine=nodeC", "region=east"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "The database operation has completed.")) << r.output;
  // With -s -c the first item selects the stanza and the following ones are the keywords to change
  // in it.
  r = run({"-N", "-s", "-c", "machine=nodeC", "address=127.0.0.4", "region=east"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("nodeC:\n  type = machine\n  address = 127.0.0.4\n  region = east\n",
            run({"-s", "-d", "machine=nodeC"}).output);
  r = run({"-N", "-s", "-r", "region=east"});  // nodeC still names it
  EXPECT_EQ(253, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "east")) << r.output;

  // nodeD also names region east, so both nodeC and nodeD have to go before the region can be
  // removed at the end.
  std::string file = write("stanzas", "nodeD: type = machine\n  address = 127.0.0.5\n  region = east\n"
                                      "nodeE: type = machine\n");
  r = run({"-N", "-s", "-a", "-f", file});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("nodeE:\n  type = machine\n", run({"-s", "-d", "machine=nodeE"}).output);
  // A stanza file for -a may hold stanzas only; the SPOOL line before the first stanza makes the
  // command refuse it.
  r = run({"-N", "-s", "-a", "-f", write("globals", "SPOOL = /x\nnodeF: type = machine\n")});
  EXPECT_EQ(253, r.status) << r.output;
  EXPECT_TRUE(contains(r.output, "outside a stanza")) << r.output;

  // An adapter stanza of a machine: "machine=name:adapter".
  r = run({"-N", "-s", "-a", "machine=nodeA:eth0"});
  EXPECT_EQ(0, r.status) << r.output;
  r = run({"-N", "-s", "-c", "machine=nodeA:eth0", "interface_address=127.0.0.2"});
  EXPECT_EQ(0, r.status) << r.output;
  // The adapter is stored as a stanza of its own and is tied to its machine by the adapter_stanzas
  // keyword of nodeA, which the command keeps up to date when adding and removing.
  EXPECT_EQ("eth0:\n  type = adapter\n  interface_address = 127.0.0.2\n", run({"-s", "-d", "adapter"}).output);
  EXPECT_TRUE(contains(run({"-s", "-d", "machine=nodeA"}).output, "  adapter_stanzas = eth0\n"));
  r = run({"-N", "-s", "-c", "machine=nodeB:eth0", "interface_address=127.0.0.3"});
  EXPECT_EQ(253, r.status) << r.output;  // not nodeB's
  r = run({"-N", "-s", "-r", "machine=nodeA:eth0"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("", run({"-s", "-d", "adapter"}).output);
  EXPECT_FALSE(contains(run({"-s", "-d", "machine=nodeA"}).output, "adapter_stanzas"));

  // Removing takes several stanzas as well. Now that nothing names region east, the removal
  // refused earlier succeeds.
  r = run({"-N", "-s", "-r", "machine=nodeC", "machine=nodeD"});
  EXPECT_EQ(0, r.status) << r.output;
  r = run({"-N", "-s", "-r", "region=east"});
  EXPECT_EQ(0, r.status) << r.output;
  // Asking for a stanza that is gone is an error, while listing a kind with no stanzas, as for
  // adapter above, prints nothing.
  EXPECT_EQ(253, run({"-s", "-d", "machine=nodeC"}).status);
}

TEST_P(MvrConfigDatabaseTest, ChangeReconfiguresTheClusterUnlessToldNot) {
  // BIN names a folder whose mvrctl is a stand-in that logs its arguments.
  std::string bin = dir_ + "/bin";
  ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
  ASSERT_EQ(0, symlink(MORV_ARGV_LOGGER, (bin + "/mvrctl").c_str()));
  // Has to come before initialize(), which loads this file into the database, so that BIN already
  // points to the logger.
  write("cfg", std::string(kConfig) + "BIN = " + bin + "\n");
  initialize();
  std::string log = dir_ + "/argv.log";
  // Set in the test's own environment and not in the list run() builds, so the logger gets it by
  // inheritance through the command.
  setenv("MORV_ARGV_LOG", log.c_str(), 1);
  EXPECT_EQ(0, run({"-N", "-c", "max_starters=5"}).status);
  // With -N the log file does not even exist, so mvrctl was not started at all.
  EXPECT_NE(0, access(log.c_str(), F_OK));
  EXPECT_EQ(0, run({"-c", "max_starters=6"}).status);
  // The log holds a single line, so the second change started mvrctl once, with these three
  // arguments.
  EXPECT_EQ("-q|-g|reconfig\n", read(log));
  // Later tests run in the same process and would otherwise inherit the path of a removed
  // directory.
  unsetenv("MORV_ARGV_LOG");
}

TEST_P(MvrConfigDatabaseTest, DatabasePasswordIsNeverShown) {
  if (GetParam() != dbtest::SQLITE) GTEST_SKIP() << "the PostgreSQL account is the data source's own";
  write("cfgloc", std::string("dsn = ") + db_.dsn() + "\nuser = morvdb\npassword = Secret-4711\n");
  write("Morv.cfg", "MorvUserid = morv\n");
  ProgramResult r = run({"-i", "-q", "-f", dir_ + "/bad-file"});
  EXPECT_NE(0, r.status);
  // A successful run rewrites the master file from the location file, which also holds the
  // account. The checks below cover both the output and that file.
  r = run({"-i", "-q", "-f", dir_ + "/cfg"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_FALSE(contains(r.output, "Secret-4711"));
  EXPECT_FALSE(contains(read(master_), "Secret-4711"));
}

// Runs every TEST_P above once for each backend, with GetParam() telling which one. BackendName
// supplies the suffix that tells the two runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Databases, MvrConfigDatabaseTest, ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL),
                         dbtest::BackendName());

}  // namespace
