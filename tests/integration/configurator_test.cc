// Morv_configurator with real processes, each scenario inside IPC, mount
// and PID namespaces of its own (unshare), with an overlay on /etc that
// holds the scenario's /etc/Morv.cfg: the machine's segments, processes and
// /etc/Morv.cfg are never touched. The overlay's upper folder shows what
// the configurator wrote to /etc/Morv.cfg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "configurator/mv_config_to_shm.h"
#include "lib/config/config_buffers.h"
#include "lib/config/config_reader.h"
#include "lib/config/mv_items.h"
#include "lib/sdo/mv_stream.h"
#include "testing/conf/config_compare.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/tmv_registered_host.h"
#include "platform/mvrdbapi/tx_object.h"
#include "testing/run_program.h"

namespace {

const char kConfig[] =
    "ADMIN_FILE = Morv_admin\n"
    "LOG = /tmp/morv/log\n"
    "RESOURCE_MGR_LIST = nodeA\n";

const char kAdmin[] =
    "nodeA: type = machine\n"
    "   address = 127.0.0.2\n"
    "nodeB: type = machine\n"
    "grp: type = machine_group\n"
    "   machine_list = nodeA nodeB\n"
    "default: type = class\n"
    "   maxjobs = 3\n"
    "short: type = class\n"
    "   class_comment = 50% short\n";

// The scenario's folder and the runner; the test classes below set it up.
class ScenarioFixture {
 protected:
  void setUpScenario() {
    ProgramResult probe = runProgram("/usr/bin/unshare",
                                     {"--ipc", "--mount", "--pid", "--fork", "--mount-proc", "/bin/true"}, {}, 10000);
    if (probe.status != 0) GTEST_SKIP() << "unshare is not available here: " << probe.output;
    char tmpl[] = "/tmp/morv_configurator_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_EQ(0, system(("mkdir -p '" + dir_ + "/upper' '" + dir_ + "/work'").c_str()));
    write("Morv_config", kConfig);
    write("Morv_admin", kAdmin);
    masterFile("MorvConfig = " + dir_ + "/Morv_config\nMorvUserid = root\n");
  }
  void tearDownScenario() {
    if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }

  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What /etc/Morv.cfg holds when the scenario starts.
  void masterFile(const std::string& text) { write("Morv.cfg", text); }
  // /etc/Morv.cfg as the scenario left it.
  std::string masterFileAfter() { return readFile(dir_ + "/upper/Morv.cfg"); }

  // Runs the shell commands 'script' in new namespaces, with $CONF the
  // configurator, $DUMP the configuration reader, $MASTER the stand-in
  // master, $SERVICE the stand-in configuration host and $T the scenario's
  // folder. serve ACK [COUNT] starts the configuration host with the raw
  // buffers of this node's files, and makes this node a client of it.
  // Standard output and error together.
  ProgramResult scenario(const std::string& script) {
    std::string text =
        "set -u\n"
        "mount --make-rprivate /\n"
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir_ + "/upper,workdir=" + dir_ + "/work /etc\n"
        "cp " + dir_ + "/Morv.cfg /etc/Morv.cfg\n"
        "CONF=" MORV_CONFIGURATOR_BINARY "\n"
        "DUMP=" MORV_CONFIG_DUMP_BINARY "\n"
        "MASTER=" MORV_STANDIN_MASTER_BINARY "\n"
        "SERVICE=" MORV_STANDIN_CONFIG_MASTER_BINARY "\n"
        "MVRCONFIG=" MORV_MVRCONFIG_BINARY "\n"
        "RESMGR=" MORV_RESMGR_BINARY "\n"
        "MVRCTL=" MORV_MVRCTL_BINARY "\n"
        "T=" + dir_ + "\n"
        "waitfor() { for i in $(seq 200); do grep -q \"$1\" \"$2\" 2>/dev/null && return 0; sleep 0.05; done; return 1; }\n"
        "serve() {\n"
        "  $CONF -r > $T/raw.bin && $CONF -d > /dev/null\n"
        "  $SERVICE $T/port $T/service.log $T/raw.bin \"$@\" & SERVER=$!\n"
        "  waitfor . $T/port\n"
        "  echo \"MasterConfigService $(cat $T/port)/tcp\" >> /etc/services\n"
        "  printf 'MorvConfigHosts = 127.0.0.1\\nMorvUserid = root\\n' > /etc/Morv.cfg\n"
        "}\n" +
        script;
    write("scenario.sh", text);
    // Each scenario starts from the machine's /etc.
    system(("rm -rf '" + dir_ + "/upper' '" + dir_ + "/work' && mkdir '" + dir_ + "/upper' '" + dir_ + "/work'").c_str());
    return runProgram("/usr/bin/unshare",
                      {"--ipc", "--mount", "--pid", "--fork", "--mount-proc", "/bin/sh", dir_ + "/scenario.sh"}, {},
                      120000);
  }

  std::string dir_;
};

class ConfiguratorTest : public ::testing::Test, public ScenarioFixture {
 protected:
  void SetUp() override { setUpScenario(); }
  void TearDown() override { tearDownScenario(); }
};

TEST_F(ConfiguratorTest, LoadsTheFilesIntoASegmentThatAnotherProgramReads) {
  ProgramResult r = scenario(
      "$DUMP class | head -1\n"
      "$CONF; echo load=$?\n"
      "ipcs -m | grep 0x4d760001 | awk '{print \"mode=\" $4}'\n"
      "$DUMP class machine_group\n"
      "$DUMP --stats | sed 's/loaded_by [0-9]*/loaded_by pid/'\n");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("origin files\nload=0\nmode=744\norigin segment\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("class default maxjobs=3\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("class short class_comment=50% short\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("machine_group grp machine_list=nodeA nodeB\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("loaded_by pid files 2\n")) << r.output;
  // A key derived from the first seed is found again; nothing is written back.
  EXPECT_EQ(std::string::npos, masterFileAfter().find("MorvConfigShmKey")) << masterFileAfter();
}

TEST_F(ConfiguratorTest, OnlyTheLoadingHostsMachineHasItsDaemonStatesMarkedChanged) {
  // The load runs on "nodeB" (a host name of its own); the segment's nodeB
  // has the schedd's and the startd's running states marked, nodeA none.
  ProgramResult r = scenario(
      "unshare --uts /bin/sh -c \"hostname nodeB && $CONF\"; echo load=$?\n"
      "$DUMP machine\n");
  EXPECT_EQ(0, r.status) << r.output;
  char marks[64];
  snprintf(marks, sizeof marks, " marks=%d,%d\n", int(MV_VarStartdRunning), int(MV_VarScheddRunning));
  EXPECT_NE(std::string::npos, r.output.find("load=0\norigin segment\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("machine nodeA address=127.0.0.2\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("machine nodeB" + std::string(marks))) << r.output;
}

TEST_F(ConfiguratorTest, CurrentSegmentIsLeftAloneUnlessAskedAndChangedFilesAreReloaded) {
  ProgramResult r = scenario(
      "$CONF; $DUMP --stats > $T/first\n"
      "$CONF; echo again=$?; $DUMP --stats > $T/second\n"
      "cmp -s $T/first $T/second && echo unchanged\n"
      "$CONF -p; $DUMP --stats > $T/third\n"
      "cmp -s $T/first $T/third && echo parse-unchanged\n"
      "$CONF -r > $T/raw.bin; $DUMP --stats > $T/raw-stats\n"
      "cmp -s $T/first $T/raw-stats && test -s $T/raw.bin && echo raw-unchanged\n"
      "echo 'nodeC: type = machine' >> $T/Morv_admin\n"
      "$DUMP machine | grep -c nodeC\n"
      "$CONF; $DUMP --stats > $T/fourth\n"
      "cmp -s $T/first $T/fourth || echo reloaded\n"
      "$DUMP machine | grep nodeC\n"
      "$DUMP | head -1\n");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("again=0\nunchanged\nparse-unchanged\nraw-unchanged\n")) << r.output;
  // Changed files: the reader goes to the files until the next load.
  EXPECT_NE(std::string::npos, r.output.find("configuration files changed since the segment was loaded")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("reloaded\nmachine nodeC\norigin segment\n")) << r.output;
}

TEST_F(ConfiguratorTest, ForeignSegmentAtTheKeyMovesToTheNextSeedAndWritesItBack) {
  // The configured key belongs to another application; the file holds the
  // keyword in a comment and twice.
  masterFile("# MorvConfigShmKey = 1 was the old one\n"
             "MorvConfig = " + dir_ + "/Morv_config\n"
             "MorvConfigShmKey = 4660\n"
             "MorvConfigShmKeyOld = 9\n"
             "MorvConfigShmKey = 17\n"
             "MorvUserid = root\n");
  ProgramResult r = scenario(
      "$DUMP --foreign 4660\n"
      "$DUMP --foreign $((0x4d760002))\n"
      "$CONF; echo load=$?\n"
      "ipcs -m | grep 0x4d760003 | awk '{print \"mode=\" $4}'\n"
      "$DUMP --foreign 1 ; $DUMP class | head -1\n");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("load=0\nmode=744\norigin segment\n")) << r.output;
  char line[64];
  snprintf(line, sizeof line, "MorvConfigShmKey = %d\n", 0x4d760003);
  EXPECT_EQ("# MorvConfigShmKey = 1 was the old one\n"
            "MorvConfig = " + dir_ + "/Morv_config\n" + line +
                "MorvConfigShmKeyOld = 9\n"
                "MorvConfigShmKey = 17\n"
                "MorvUserid = root\n",
            masterFileAfter());
}

TEST_F(ConfiguratorTest, NewSegmentRemovesTheSegmentsOfOtherKeys) {
  // A segment left at another key by an earlier load, and a foreign one.
  masterFile("MorvConfig = " + dir_ + "/Morv_config\nMorvConfigShmKey = 5000\n");
  write("Morv.cfg.second", "MorvConfig = " + dir_ + "/Morv_config\nMorvConfigShmKey = 6000\n");
  ProgramResult r = scenario(
      "$CONF; echo first=$?\n"
      "cp $T/Morv.cfg.second /etc/Morv.cfg\n"
      "$DUMP --foreign 4242\n"
      "MORV_CONFIG=1 $CONF; echo kept=$?\n"
      "ipcs -m | awk '/^0x/ {print $1}' | sort | tr '\\n' ' '; echo\n"
      "ipcrm -M 6000 -S 6000\n"
      "$CONF; echo second=$?\n"
      "ipcs -m | awk '/^0x/ {print $1}' | sort | tr '\\n' ' '; echo\n"
      "ipcs -s | awk '/^0x/ {print $1}' | sort | tr '\\n' ' '; echo\n");
  EXPECT_EQ(0, r.status) << r.output;
  // MORV_CONFIG keeps the old segment; without it, a new segment clears
  // every other configuration segment with its semaphores, never a
  // foreign one.
  EXPECT_NE(std::string::npos, r.output.find("kept=0\n0x00001092 0x00001388 0x00001770 \n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("second=0\n0x00001092 0x00001770 \n0x00001770 \n")) << r.output;
}

TEST_F(ConfiguratorTest, RawModeWritesTheEightBuffers) {
  ProgramResult r = scenario("$CONF -r > $T/raw.bin; echo raw=$?\n$DUMP --stats\n");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("raw=0\n")) << r.output;
  int fd = open((dir_ + "/raw.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  MvStream in(fd, NetRecordStream::FileStream);
  std::vector<datum> buffers;
  ASSERT_EQ(0, readRawConfigBuffers(in, &buffers));
  close(fd);
  ASSERT_EQ(size_t(RAW_CONFIG_BUFFER_COUNT), buffers.size());
  // They load as a configuration host's answer would.
  MvConfigToShm loader;
  loader.datumList() = buffers;
  ASSERT_NO_THROW(loader.loadRawBuffers());
  ConfigReader reader;
  std::unique_ptr<ConfigData> files = reader.read((dir_ + "/Morv_config").c_str());
  ASSERT_NE(nullptr, files);
  expectSameConfig(*files, *loader.config());
  EXPECT_TRUE(loader.globalNonExpandableConfigStrings.statementKeys.size() > 0);
}

TEST_F(ConfiguratorTest, OptionsChooseOneOperation) {
  ProgramResult r = scenario(
      "$CONF -x; echo usage=$?\n"
      "$CONF -u; echo nokeyword=$?\n"
      "$CONF -D Class; echo display=$?\n"
      "$CONF -D CLASS | head -1\n"
      "$CONF; $CONF -d -u stop; echo du=$?\n"
      "ipcs -m | grep -c 0x4d760001\n"
      "$CONF -u stop -d; echo ud=$?\n"
      "ipcs -m | grep -c 0x4d760001\n");
  EXPECT_NE(std::string::npos, r.output.find("-x \nUsage: Morv_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("usage=2\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("nokeyword=2\n")) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("default: type = class\n   maxjobs = 3\nshort: type = class\n   class_comment = 50% short\n"
                          "display=0\ndefault: type = class\n"))
      << r.output;
  // -d -u stop: the -u drops the -d, and with no master running every
  // segment goes; -u stop -d deletes.
  EXPECT_NE(std::string::npos,
            r.output.find("du=0\n0\nmvctl: 0 Morvane configuration semaphores and 0 Morvane shared memory "
                          "segments have been removed from "))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("ud=0\n0\n")) << r.output;
}

TEST_F(ConfiguratorTest, AdministratorsOperationsAndOverridesAreRootsAlone) {
  // The program installed set-user-id root, run by an ordinary user; the
  // master file asks for a configured key and gives 0.
  masterFile("MorvConfig = " + dir_ + "/Morv_config\nMorvConfigShmKey = 0\nMorvUserid = root\n");
  ProgramResult r = scenario(
      "cp $CONF $T/suid && chmod 4755 $T/suid && cp $CONF $T/plain\n"
      "USER_RUN='setpriv --reuid=65534 --regid=65534 --clear-groups'\n"
      "$USER_RUN $T/plain; echo plain=$?\n"
      "for o in -d '-u stop' '-D class' -r; do $USER_RUN $T/suid $o > /dev/null 2>&1; echo \"$o=$?\"; done\n"
      "MORV_SHM_KEY=77 MORV_CONFIG=1 $USER_RUN $T/suid; echo user=$?\n"
      "ipcs -m | awk '/^0x/ {print $1, $4}'\n"
      "MORV_SHM_KEY=77 $CONF; echo root=$?\n"
      "ipcs -m | awk '/^0x/ {print $1, $4}'\n");
  EXPECT_EQ(0, r.status) << r.output;
  // Refused before anything is done; the load itself is anyone's, at the
  // key the file gives, whatever the environment says.
  // Without the set-user-id bit it cannot become root.
  EXPECT_NE(std::string::npos,
            r.output.find("The Morv_configurator binary must be owned by root and have its set-user-id bit set.\n"
                          "plain=1\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("-d=1\n-u stop=1\n-D class=1\n-r=1\nuser=0\n0x4d760001 744\n"))
      << r.output;
  // Root's MORV_SHM_KEY is taken (and a new segment removes the others).
  EXPECT_NE(std::string::npos, r.output.find("root=0\n0x0000004d 744\n")) << r.output;
}

TEST_F(ConfiguratorTest, UpdateSignalsTheMasterRunByRoot) {
  ProgramResult r = scenario(
      "sh -c 'sleep 30' Morv_master & DECOY=$!\n"
      "$MASTER $T/signals & M=$!; waitfor READY $T/signals\n"
      "$MASTER $T/second & M2=$!; waitfor READY $T/second\n"
      "$CONF\n"
      "$CONF -u reconfig; echo reconfig=$?; waitfor HUP $T/signals\n"
      "$CONF -u recycle; echo recycle=$?; waitfor INT $T/signals\n"
      "$CONF -u Stop 2>> $T/typo.err; echo unknown=$?\n"
      "$CONF -u stop; echo stop=$?; waitfor TERM $T/signals\n"
      "ipcs -m | grep -c 0x4d760001\n"
      "wait $M\n"
      "$CONF -u stop; echo second=$?; waitfor TERM $T/second; wait $M2\n"
      "$CONF -u Reconfig 2>> $T/typo.err; echo typo=$?\n"
      "ipcs -m | grep -c 0x4d760001\n"
      "$CONF -u reconfig; echo nomaster=$?\n"
      "ipcs -m | grep -c 0x4d760001\n"
      "kill $DECOY\n");
  EXPECT_NE(std::string::npos,
            r.output.find("reconfig=0\nrecycle=0\nunknown=0\nstop=0\n1\nsecond=0\ntypo=0\n1\nnomaster=0\n0\n"))
      << r.output;
  EXPECT_NE(std::string::npos, readFile(dir_ + "/typo.err").find("nothing was done"));
  EXPECT_EQ("READY\nHUP\nINT\nTERM\n", readFile(dir_ + "/signals"));
  // Of two masters, the first listed gets the signals; once it is gone,
  // the second is the node's master. With no master, a mistyped keyword
  // leaves the segments; a right one removes them.
  EXPECT_EQ("READY\nTERM\n", readFile(dir_ + "/second"));
}

TEST_F(ConfiguratorTest, ClientOfAConfigurationHostLoadsItsBuffersAndDeregisters) {
  ProgramResult r = scenario(
      "serve 0\n"
      "$CONF; echo server=$?\n"
      "$DUMP class machine_group\n"
      "$CONF -d; echo delete=$?\n"
      "waitfor DeregisterHostCmd $T/service.log; kill $SERVER\n"
      "cat $T/service.log\n");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("server=0\norigin segment\nmachine_group grp machine_list=nodeA nodeB\n"
                          "class default maxjobs=3\nclass short class_comment=50% short\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("1 Morvane shared memory segments have been removed")) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("delete=0\nRawCfgCmd 127.0.0.1\nregister 127.0.0.1\nDeregisterHostCmd 127.0.0.1\n"))
      << r.output;
}

TEST_F(ConfiguratorTest, ProgramOfAConfigurationHostsClientStartsTheConfiguratorWhenThereIsNoSegment) {
  ProgramResult r = scenario(
      "serve 0\n"
      "MORV_CONFIGURATOR=$CONF $DUMP class; echo dump=$?\n"
      "ipcs -m | grep 0x4d760001 | awk '{print \"mode=\" $4}'\n"
      "kill $SERVER\n"
      "cat $T/service.log\n");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("origin segment\nclass default maxjobs=3\nclass short class_comment=50% short\n"
                          "dump=0\nmode=744\nRawCfgCmd 127.0.0.1\n"))
      << r.output;
}

TEST_F(ConfiguratorTest, ControlCommandOfAConfigurationHostsClientReadsTheSegment) {
  // mvrctl ckconfig runs the configured master program with -c: here a
  // program that shows its arguments, known only from the segment.
  write("Morv_config", std::string(kConfig) + "MORV_ADMIN = root\nMASTER = /bin/echo\n");
  ProgramResult r = scenario(
      "serve 0\n"
      "$MVRCTL ckconfig; echo before=$?\n"
      "$CONF; echo load=$?\n"
      "$MVRCTL ckconfig; echo after=$?\n"
      "kill $SERVER\n");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("configuration segment cannot be read")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("before=1\nload=0\n-c\nafter=0\n")) << r.output;
}

TEST_F(ConfiguratorTest, UnusableAnswersOfAConfigurationHostFailTheLoad) {
  struct Case {
    const char* serve;
    const char* options;
    const char* error;
    int requests;
  } cases[] = {
      // A master that does not read a database: the buffers stay empty.
      {"-1", "", "Failed to read configuration data from raw configuration buffers", 1},
      // A count other than 8 reads no buffer.
      {"0 7", "", "Failed to read configuration data from raw configuration buffers", 1},
      // A master that cannot provide them: tried again, 5 times at start-up.
      {"-2", "", "No Morvane daemon is available on the configuration hosts", 1},
      {"-2", "-s", "No Morvane daemon is available on the configuration hosts", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serve) + " " + c.options);
    system(("rm -f '" + dir_ + "/service.log' '" + dir_ + "/port'").c_str());
    ProgramResult r = scenario(std::string("serve ") + c.serve + "\n$CONF " + c.options +
                               "; echo load=$?\nipcs -m | grep 0x4d760001 | awk '{print \"mode=\" $4}'\n"
                               "kill $SERVER\n");
    EXPECT_NE(std::string::npos, r.output.find(c.error)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("load=8\nmode=700\n")) << r.output;
    std::string log = readFile(dir_ + "/service.log");
    int requests = 0;
    for (size_t at = log.find("RawCfgCmd"); at != std::string::npos; at = log.find("RawCfgCmd", at + 1)) ++requests;
    EXPECT_EQ(c.requests, requests) << log;
  }
}

// A configuration in a scratch database (SQLite, and PostgreSQL when the
// test server is set up), filled by mvrconfig -i from the files.
class ConfiguratorDatabaseTest : public ::testing::TestWithParam<dbtest::Backend>, public ScenarioFixture {
 protected:
  void SetUp() override {
    MORV_OPEN_SCRATCH_DB(db_, GetParam());
    setUpScenario();
    masterFile(std::string("MorvDB = ") + db_.dsn() + "\nMorvUserid = root\n");
  }
  void TearDown() override { tearDownScenario(); }

  // Rows of TMV_RegisteredHost for 'host'.
  long long registered(const char* host) {
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    if (!db_ok(conn.connect())) return -1;
    TxObject tx(&conn);
    TMV_RegisteredHost row;
    long long n = -1;
    if (!db_ok(tx.count(&row, DBCondition().equals("hostname", host), &n))) return -1;
    return n;
  }

  dbtest::ScratchDatabase db_;
};

TEST_P(ConfiguratorDatabaseTest, LoadsTheDatabaseIntoTheSameSegmentAsTheFilesAndRegistersTheHost) {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  // The same configuration through the files and through the database.
  ProgramResult r = scenario(
      "cp /etc/Morv.cfg $T/db.cfg\n"
      "printf 'MorvConfig = %s/Morv_config\\n' $T > /etc/Morv.cfg\n"
      "$CONF && $DUMP machine machine_group class > $T/from-files\n"
      "cp $T/db.cfg /etc/Morv.cfg\n"
      "MORV_CFGLOC=$T/none $MVRCONFIG -i -q -f $T/Morv_config > /dev/null; echo init=$?\n"
      "$CONF -s; echo load=$?\n"
      "ipcs -m | grep 0x4d760001 | awk '{print \"mode=\" $4}'\n"
      "$DUMP machine machine_group class > $T/from-db; cat $T/from-db\n"
      "cmp $T/from-files $T/from-db && echo same\n");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("init=0\nload=0\nmode=744\norigin segment\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("class short class_comment=50% short\nsame\n")) << r.output;
  EXPECT_EQ(1, registered(host));

  // A load and a removal: the host is deregistered.
  r = scenario("$CONF; echo load=$?\n$CONF -d; echo delete=$?\n");
  EXPECT_NE(std::string::npos, r.output.find("load=0\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("1 Morvane shared memory segments have been removed")) << r.output;
  EXPECT_EQ(0, registered(host));
}

TEST_P(ConfiguratorDatabaseTest, DatabaseOfAnotherSchemaVersionIsRefused) {
  // A schema version other than the current one is refused before
  // anything is read.
  {
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(db_ok(conn.connect()));
    ASSERT_TRUE(db_ok(conn.executeStatement("UPDATE TMV_SchemaVersion SET version = 99")));
  }
  ProgramResult r = scenario("$CONF; echo load=$?\nipcs -m | grep -c 0x4d760001\n");
  EXPECT_NE(std::string::npos, r.output.find("2544-019 The Morvane database schema is not current")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("load=8\n")) << r.output;
}

TEST_P(ConfiguratorDatabaseTest, ResourceManagerOnADatabaseConfigurationReadsItsClusterAndRegisteredHosts) {
  // The resource manager's own folders and a port of its choice.
  std::string cfg = kConfig;
  cfg.replace(cfg.find("/tmp/morv/log"), strlen("/tmp/morv/log"), dir_ + "/log");
  write("Morv_config", cfg + "SPOOL = " + dir_ + "/spool\nRESOURCE_MGR_STREAM_PORT = 0\n" +
                           "RESOURCE_MGR_DEBUG = D_DAEMON D_DATABASE\n");
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  ProgramResult r = scenario(
      "mkdir -p $T/log $T/spool\n"
      "MORV_CFGLOC=$T/none $MVRCONFIG -i -q -f $T/Morv_config > /dev/null; echo init=$?\n"
      "$CONF -s; echo load=$?\n"
      "$RESMGR -f > $T/log/stderr 2>&1 & R=$!\n"
      "waitfor 'Serving on port' $T/log/ResourceMgrLog\n"
      "P=$(sed -n 's/.*Serving on port \\([0-9]*\\).*/\\1/p' $T/log/ResourceMgrLog)\n"
      "$DUMP --hosts 127.0.0.2 $P\n"
      "kill $R; wait $R\n"
      "grep -o 'Cluster id .*' $T/log/ResourceMgrLog\n");
  EXPECT_EQ(0, r.status) << r.output;
  // The hosts registered in the database first, then the machines of the
  // machine groups; nodeB has no address and nodeA's is the daemon's.
  EXPECT_NE(std::string::npos, r.output.find("init=0\nload=0\ncount 3\n" + std::string(host) + "\nnodeA\nnodeB\n"))
      << r.output;
  EXPECT_NE(std::string::npos, r.output.find("Cluster id 1 in database " + std::string(db_.dsn())))
      << r.output;
}

TEST_P(ConfiguratorDatabaseTest, ProgramStartsTheConfiguratorWhenThereIsNoSegmentAndChecksItsEnd) {
  ProgramResult r = scenario(
      "MORV_CFGLOC=$T/none $MVRCONFIG -i -q -f $T/Morv_config > /dev/null; echo init=$?\n"
      "MORV_CONFIGURATOR=/bin/false $DUMP class; echo false=$?\n"
      "MORV_CONFIGURATOR=$T/none $DUMP class; echo none=$?\n"
      "MORV_CONFIGURATOR=$CONF $DUMP class; echo started=$?\n"
      "ipcs -m | grep 0x4d760001 | awk '{print \"mode=\" $4}'\n"
      // With the segment there, nothing is started.
      "MORV_CONFIGURATOR=/bin/false $DUMP class | head -1; echo again\n");
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("/bin/false ended with status 1\nfalse=1\n")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("/none cannot be run: No such file or directory\nnone=1\n")) << r.output;
  EXPECT_NE(std::string::npos,
            r.output.find("origin segment\nclass default maxjobs=3\nclass short class_comment=50% short\n"
                          "started=0\nmode=744\norigin segment\nagain\n"))
      << r.output;
}

INSTANTIATE_TEST_SUITE_P(Databases, ConfiguratorDatabaseTest,
                         ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL), dbtest::BackendName());

}  // namespace
