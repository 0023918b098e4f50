/*
 * These tests write small configuration and administration files into a temporary folder, have
 * ConfigReader parse them, and compare the resulting ConfigData, or the list of errors, with
 * expected values. A good input must give a non-null result and no errors; a bad one must give
 * null, with the file, line and wording of the problem in errors(). One reader serves all the
 * reads of a test, so a later read must start with an empty error list, and the tests that count
 * errors inside a loop depend on that. The last tests take addresses, name order and file size
 * further, working out expected values with the system's own conversion or from a numbering
 * formula.
 */
#include "lib/config/config_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// googletest builds a new fixture object for each TEST_F, so the folder and the reader are not
// shared between tests. Within one test they are: repeated reads overwrite the same two files and
// use the same reader_.
class ConfigReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal. dir_ is taken from it only after the call has succeeded; a
    // failed ASSERT here keeps the test body from running.
    char tmpl[] = "/tmp/morv_config_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    // The folder is removed with whatever a test wrote in it, so tests need not track their files.
    // The quotes make the shell see the path as one word.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before its path is handed to the reader. Opening truncates, so a second write under
    // the same name replaces the old text. The std::string is written by its length, so a NUL
    // inside it reaches the file too.
    std::ofstream(path) << text;
    return path;
  }
  // Reads the configuration file "Morv_config" with 'admin' as "Morv_admin"
  // (named by ADMIN_FILE when not empty).
  std::unique_ptr<ConfigData> read(const std::string& config, const std::string& admin = "") {
    std::string text = config;
    if (!admin.empty()) {
      write("Morv_admin", admin);
      text = "ADMIN_FILE = Morv_admin\n" + config;
    }
    cfg_ = write("Morv_config", text);
    // Set even when no administration file is written, so that expected messages can be built the
    // same way for all cases.
    adm_ = dir_ + "/Morv_admin";
    return reader_.read(cfg_.c_str());
  }

  // cfg_ and adm_ hold the paths of the latest read() and are empty before it. Tests that call
  // reader_ directly use their own paths instead.
  std::string dir_, cfg_, adm_;
  ConfigReader reader_;
};

// Has to agree with kAdmin: RESOURCE_MGR_LIST names nodeB, and a manager without a machine stanza
// is an error. BIN and LOG are also the base of built-in values that the test checks, such as the
// path of MASTER.
const char kCluster[] =
    "# A small cluster on loopback addresses.\n"
    "BIN = /opt/morv/bin\n"
    "LOG = /var/tmp/morv/log\n"
    "MASTER_LOG = $(LOG)/Master.log\n"
    "CENTRAL_MANAGER_LIST = nodeA nodeB\n"
    "RESOURCE_MGR_LIST = nodeB\n"
    "MORV_ADMIN = morv, root\n"
    "MACHINE_UPDATE_INTERVAL = 60\n"
    "FS_NOTIFY = 1000 2000\n"
    "INTERNAL_DAEMON_SOCKET_FAMILY = af_inet6\n"
    "RESOURCE_MGR_STREAM_PORT = 19618\n";

// Small variations are deliberate here. "default" occurs twice because names need to be unique
// only within a kind; the group type is spelled both machine_group and mach_group; nodeC has its
// type on the following line; nodeZ is a group member without a stanza; and the class comment
// contains a colon that must not be taken for a label.
const char kAdmin[] =
    "\n# Automatically generated from stanza mv-regions of file topo.\n"
    "mv-regions:\n"
    "east: type = region\n"
    "   region_mgr_list = nodeB nodeA\n"
    "   adapter_heartbeat_interval = 10\n"
    "default: type = machine\n"
    "   schedd_runs_here = yes\n"
    "   max_starters = 2\n"
    "default: type = machine_group\n"
    "   max_starters = 3\n"
    "grp1: type = mach_group\n"
    "   machine_list = nodeB nodeC \\\n"
    "                  nodeZ\n"
    "   max_starters = 4\n"
    "   region = east\n"
    "nodeA: type = machine\n"
    "   address = 127.0.0.2\n"
    "   alias = nodeA.example\n"
    "   adapter_stanzas = nodeA.eth0\n"
    "nodeB: type = machine\n"
    "   address = 127.0.0.3\n"
    "   MAX_STARTERS = 8\n"
    "nodeC:\n"
    "   type = machine\n"
    "   address = ::ffff:127.0.0.4\n"
    "nodeA.eth0: type = adapter\n"
    "   adapter_name = eth0\n"
    "   interface_address = 127.0.0.2\n"
    "   interface_netmask = 255.0.0.0\n"
    "small: type = class\n"
    "   class_comment = short jobs: up to an hour\n"
    "   maxjobs = 10\n";

TEST_F(ConfigReaderTest, SmallClusterReadsIntoLookups) {
  std::unique_ptr<ConfigData> data = read(kCluster, kAdmin);
  // The errors are printed before the null check, because that ASSERT ends the test and a bare
  // null would not tell what the reader objected to.
  for (const ConfigError& e : reader_.errors()) ADD_FAILURE() << e.text().c_str();
  ASSERT_NE(nullptr, data);
  // Files are listed in the order they are read: the configuration first, then the administration
  // file it names.
  ASSERT_EQ(2u, data->files().size());
  EXPECT_STREQ(adm_.c_str(), data->files()[1].c_str());

  // Global statements, $(...) expansion, typed values and built-in defaults.
  EXPECT_STREQ("/var/tmp/morv/log/Master.log", data->globalString("MASTER_LOG").c_str());
  // MASTER is not given in kCluster. Its built-in value is formed from BIN, so BIN = /opt/morv/bin
  // leads to /opt/morv/bin/Morv_master; RESOURCE_MGR_LOG follows LOG in the same way.
  EXPECT_STREQ("/opt/morv/bin/Morv_master", data->globalString("MASTER").c_str());
  EXPECT_STREQ("/var/tmp/morv/log/ResourceMgrLog", data->globalString("RESOURCE_MGR_LOG").c_str());
  EXPECT_EQ(60, data->globalInt("MACHINE_UPDATE_INTERVAL"));
  // Asked in lower case although the file has capitals: keyword lookup ignores case.
  EXPECT_EQ(19618, data->globalInt("resource_mgr_stream_port"));
  EXPECT_EQ(9616, data->globalInt("MASTER_STREAM_PORT"));
  // asFamily() gives the system's number for the family, and AF_INET6 is 10 on Linux. The file has
  // the name in lower case, which must be accepted as well.
  EXPECT_EQ(10, data->global("INTERNAL_DAEMON_SOCKET_FAMILY")->asFamily());
  EXPECT_EQ(1000, data->global("FS_NOTIFY")->rangeLow());
  EXPECT_EQ(2000, data->global("FS_NOTIFY")->rangeHigh());
  EXPECT_EQ(nullptr, data->global("FS_SUSPEND"));  // no built-in value
  // This list is separated by a comma and CENTRAL_MANAGER_LIST by a blank; both forms must split
  // into two names.
  std::vector<string> admins = data->globalList("MORV_ADMIN");
  ASSERT_EQ(2u, admins.size());
  EXPECT_STREQ("root", admins[1].c_str());
  EXPECT_STREQ("nodeA", data->globalList("CENTRAL_MANAGER_LIST")[0].c_str());
  const ConfigValue* log = data->global("MASTER_LOG");
  EXPECT_EQ(5, log->line());  // after the ADMIN_FILE line
  EXPECT_FALSE(log->isDefault());
  EXPECT_TRUE(data->global("MASTER")->isDefault());

  // Stanzas by kind, in name order; the heading "mv-regions:" is no stanza.
  std::vector<const ConfigStanza*> machines = data->stanzas(CFG_MACHINE);
  // The four are default, nodeA, nodeB and nodeC. machineNames() leaves out the default stanza and
  // so gives three, and nodeZ is in neither because being a group member does not create a
  // machine.
  ASSERT_EQ(4u, machines.size());
  EXPECT_STREQ("default", machines[0]->name().c_str());
  EXPECT_STREQ("nodeA", machines[1]->name().c_str());
  std::vector<string> names = data->machineNames();
  ASSERT_EQ(3u, names.size());
  EXPECT_EQ(nullptr, data->find(CFG_REGION, "mv-regions"));
  ASSERT_NE(nullptr, data->find(CFG_CLASS, "small"));
  EXPECT_STREQ("short jobs: up to an hour",
               data->getString(CFG_CLASS, "small", "class_comment").c_str());

  // Inheritance: own value, then the machine group, then the default machine.
  struct Case {
    const char* machine;
    int64_t max_starters;
    const char* source;
  } cases[] = {
      {"nodeB", 8, "nodeB"},    // its own, in capitals
      {"nodeC", 4, "grp1"},     // from its machine group
      {"nodeA", 2, "default"},  // no group: the default machine stanza
  };
  // nodeB is in grp1 too, so its 8 has to win over the group's 4 and the default's 2. nodeC shows
  // 4 winning over 2. The 3 in the default machine_group stanza must not appear for any of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    string source;
    // 'source' receives the name of the stanza that supplied the value, which tells an inherited
    // value from one of the machine's own.
    const ConfigValue* v = data->lookup(CFG_MACHINE, c.machine, "max_starters", &source);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(c.max_starters, v->asInt());
    EXPECT_STREQ(c.source, source.c_str());
  }
  EXPECT_TRUE(data->getBool(CFG_MACHINE, "nodeA", "schedd_runs_here"));
  EXPECT_TRUE(data->getBool(CFG_MACHINE, "nodeA", "startd_runs_here"));  // built-in
  EXPECT_STREQ("east", data->getString(CFG_MACHINE, "nodeC", "region").c_str());
  // nodeA is in no group and the default machine has no region, so the text comes back empty,
  // whereas nodeC gets "east" through grp1.
  EXPECT_STREQ("", data->getString(CFG_MACHINE, "nodeA", "region").c_str());
  EXPECT_EQ(-1, data->getInt(CFG_MACHINE, "nodeA", "super_node"));
  EXPECT_EQ(4, data->getInt(CFG_MACHINE_GROUP, "grp1", "max_starters"));
  EXPECT_EQ(nullptr, data->lookup(CFG_MACHINE, "nodeA", "machine_list"));  // not a machine keyword
  // A machine that is not defined gives null and does not fall back to the default stanza.
  EXPECT_EQ(nullptr, data->lookup(CFG_MACHINE, "nobody", "max_starters"));

  // Machine groups list members that need no machine stanza.
  EXPECT_STREQ("grp1", data->machineGroupOf("nodeZ")->name().c_str());
  EXPECT_EQ(nullptr, data->machineGroupOf("nodeA"));

  // Addresses and names.
  struct Peer {
    const char* address;
    const char* machine;  // null: no machine
  } peers[] = {
      {"127.0.0.2", "nodeA"},
      {"127.0.0.3", "nodeB"},
      {"127.0.0.4", "nodeC"},         // given as IPv4-mapped IPv6
      {"::ffff:127.0.0.3", "nodeB"},  // asked as IPv4-mapped IPv6
      {"127.0.0.1", nullptr},
      {"not-an-address", nullptr},
  };
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.address);
    const ConfigStanza* m = data->machineByAddress(p.address);
    // A null expectation needs its own branch, since the other one reads the name through the
    // pointer.
    if (p.machine == nullptr) {
      EXPECT_EQ(nullptr, m);
    } else {
      ASSERT_NE(nullptr, m);
      EXPECT_STREQ(p.machine, m->name().c_str());
    }
  }
  // An alias leads to the stanza itself, so the name found is nodeA and not the alias that was
  // asked for.
  EXPECT_STREQ("nodeA", data->machineByName("nodeA.example")->name().c_str());
  EXPECT_EQ(nullptr, data->machineByName("default"));

  // Regions and adapters.
  std::vector<string> mgrs = data->getList(CFG_REGION, "east", "region_mgr_list");
  // List values keep the order of the file, nodeB before nodeA, unlike stanzas, which come in name
  // order.
  ASSERT_EQ(2u, mgrs.size());
  EXPECT_STREQ("nodeB", mgrs[0].c_str());
  EXPECT_EQ(10, data->getInt(CFG_REGION, "east", "adapter_heartbeat_interval"));
  // kAdmin sets the interval but not the retries, so the 3 is a built-in value of the region kind.
  EXPECT_EQ(3, data->getInt(CFG_REGION, "east", "adapter_heartbeat_retries"));
  EXPECT_STREQ("127.0.0.2",
               data->getString(CFG_ADAPTER, "nodeA.eth0", "interface_address").c_str());
  std::vector<string> adapters = data->getList(CFG_MACHINE, "nodeA", "adapter_stanzas");
  ASSERT_EQ(1u, adapters.size());
  EXPECT_STREQ("nodeA.eth0", adapters[0].c_str());
}

TEST_F(ConfigReaderTest, ErrorsNameFileLineAndProblem) {
  struct Case {
    // Shown when a check fails, and also compared below to pick out the case whose error lies in a
    // third file, so renaming that case means changing the comparison too.
    const char* what;
    const char* config;
    const char* admin;  // "" for none
    int in_admin;       // the error is in the administration file
    int line;
    // @CFG@ and @ADM@ stand for the two paths, which are known only once the temporary folder
    // exists.
    const char* message;
  } cases[] = {
      {"not a statement", "LOG = /l\nthis is text\n", "", 0, 2,
       "line is neither a statement \"keyword = value\" nor a stanza label \"name:\""},
      {"unknown keyword", "LOGS = /l\n", "", 0, 1, "unknown keyword \"LOGS\""},
      {"stanza keyword among globals", "address = 127.0.0.1\n", "", 0, 1,
       "keyword \"address\" belongs in a stanza, not among the global statements"},
      {"global given twice", "LOG = /a\n\nlog = /b\n", "", 0, 3,
       "keyword \"log\" is given twice (first at @CFG@:1)"},
      {"relative path", "SPOOL = var/spool\n", "", 0, 1,
       "value of \"SPOOL\" is not an absolute path: \"var/spool\""},
      {"not a number", "MACHINE_UPDATE_INTERVAL = 5m\n", "", 0, 1,
       "value of \"MACHINE_UPDATE_INTERVAL\" is not a number: \"5m\""},
      {"port out of range", "MASTER_STREAM_PORT = 70000\n", "", 0, 1,
       "value of \"MASTER_STREAM_PORT\" is out of range (0 to 65535): 70000"},
      {"empty number", "MASTER_STREAM_PORT =\n", "", 0, 1,
       "value of \"MASTER_STREAM_PORT\" is empty; a number is needed"},
      {"bad boolean", "START_DAEMONS = maybe\n", "", 0, 1,
       "value of \"START_DAEMONS\" is not true or false: \"maybe\""},
      {"bad range", "FS_NOTIFY = 10 5\n", "", 0, 1,
       "value of \"FS_NOTIFY\" is not two numbers \"low high\" with low <= high: \"10 5\""},
      {"bad family", "INTERNAL_DAEMON_SOCKET_FAMILY = AF_UNIX\n", "", 0, 1,
       "value of \"INTERNAL_DAEMON_SOCKET_FAMILY\" is not AF_INET or AF_INET6: \"AF_UNIX\""},
      {"unknown reference", "LOG = $(HOME)/log\n", "", 0, 1, "$(HOME) names no cluster keyword"},
      {"unclosed reference", "LOG = $(SPOOL/log\n", "", 0, 1,
       "\"$(\" without its closing \")\""},
      {"reference loop", "LOG = $(SPOOL)/log\nSPOOL = $(LOG)/spool\n", "", 0, 1,
       "$(LOG) refers back to itself"},
      {"continued line counts from its start", "LOG = /a \\\n  /b\nBAD\n", "", 0, 3,
       "line is neither a statement \"keyword = value\" nor a stanza label \"name:\""},
      {"missing administration file", "ADMIN_FILE = /nonexistent/admin\n", "", 0, 0,
       "cannot open the file: No such file or directory (named by ADMIN_FILE at @CFG@:1)"},
      {"statement before first stanza", "", "max_starters = 1\nm: type = machine\n", 1, 1,
       "keyword \"max_starters\" comes before the first stanza; the administration file holds "
       "stanzas only"},
      {"stanza without type", "", "m:\n  max_starters = 1\n", 1, 1,
       "stanza \"m\" has no \"type\""},
      {"unknown type", "", "m: type = computer\n", 1, 1,
       "stanza \"m\" has an unknown type \"computer\""},
      {"name with dash", "", "-x: type = machine\n", 1, 1,
       "stanza name \"-x\" may not begin with \"-\""},
      {"duplicate stanza", "", "m: type = machine\nn: type = region\nm: type = machine\n", 1, 3,
       "machine stanza \"m\" is already defined at @ADM@:1"},
      {"keyword of another kind", "", "r: type = region\n  address = 127.0.0.9\n", 1, 2,
       "keyword \"address\" does not belong in a region stanza"},
      {"own keyword in default", "", "default: type = machine\n  address = 127.0.0.9\n", 1, 2,
       "keyword \"address\" belongs to one machine alone and cannot be given in the default "
       "stanza"},
      {"keyword twice in stanza", "", "m: type = machine\n sector = 1\n sector = 2\n", 1, 3,
       "keyword \"sector\" is given twice in stanza \"m\" (first at line 2)"},
      {"bad address", "", "m: type = machine\n address = 127.0.0.300\n", 1, 2,
       "value of \"address\" is not a numeric IPv4 or IPv6 address: \"127.0.0.300\""},
      {"same address twice", "",
       "a: type = machine\n address = 127.0.0.5\nb: type = machine\n address = 127.0.0.5\n", 1,
       4, "machines \"a\" and \"b\" have the same address 127.0.0.5"},
      {"machine in two groups", "",
       "g1: type = machine_group\n machine_list = a\ng2: type = machine_group\n"
       " machine_list = b a\n",
       1, 4, "machine \"a\" is in machine groups \"g1\" and \"g2\""},
      {"alias with dash", "", "m: type = machine\n alias = -rf\n", 1, 2,
       "alias \"-rf\" of machine \"m\" may not begin with \"-\""},
      {"unknown region", "", "m: type = machine\n region = west\n", 1, 2,
       "region \"west\" of machine \"m\" has no region stanza"},
      {"unknown adapter", "", "m: type = machine\n adapter_stanzas = m.eth0\n", 1, 2,
       "adapter stanza \"m.eth0\" of machine \"m\" is not defined"},
      {"manager list names no machine", "RESOURCE_MGR_LIST = nodeQ\n", "m: type = machine\n", 0,
       2, "RESOURCE_MGR_LIST names \"nodeQ\", which has no machine stanza"},
      {"cluster stanza of globals", "", "mv_cluster: type = cluster\n", 1, 1,
       "cluster stanza \"mv_cluster\" is formed by the global statements of @CFG@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ConfigData> data = read(c.config, c.admin);
    EXPECT_EQ(nullptr, data);
    // Must be an ASSERT, as the next line takes the first element. When it fails, the remaining
    // cases are not run.
    ASSERT_FALSE(reader_.errors().empty());
    const ConfigError& e = reader_.errors()[0];
    std::string file = c.in_admin ? adm_ : cfg_;
    // This error belongs to the file that could not be opened, which is neither of the two that
    // the fixture writes.
    if (std::string(c.what) == "missing administration file") file = "/nonexistent/admin";
    EXPECT_STREQ(file.c_str(), e.file.c_str());
    // (With an administration file, ADMIN_FILE is the configuration's line 1.)
    EXPECT_EQ(c.line, e.line);
    std::string want = c.message;
    // The first pair is spelled out because the element type of the list is deduced from it; the
    // second then converts to that type.
    for (auto [tag, path] : {std::pair<std::string, std::string>("@CFG@", cfg_), {"@ADM@", adm_}}) {
      // Repeats until the tag is gone, which ends because the paths put in do not contain a tag.
      // "(first at @CFG@:1)" turns into the real path followed by ":1".
      size_t at;
      while ((at = want.find(tag)) != std::string::npos) want.replace(at, tag.size(), path);
    }
    EXPECT_STREQ(want.c_str(), e.message.c_str());
  }
}

TEST_F(ConfigReaderTest, ErrorTextNamesFileAndLine) {
  ConfigError e;
  e.file = "/etc/morv/Morv_config";
  e.line = 12;
  e.message = "unknown keyword \"X\"";
  EXPECT_STREQ("/etc/morv/Morv_config:12: unknown keyword \"X\"", e.text().c_str());
  e.line = 0;
  EXPECT_STREQ("/etc/morv/Morv_config: unknown keyword \"X\"", e.text().c_str());
}

// Here the file is refused before any statement is looked at, so there is exactly one error and
// its line is 0. The binary text is built with an explicit length because a plain C string would
// end at the NUL after "/a", and the file would then hold a valid statement.
TEST_F(ConfigReaderTest, WholeFileErrors) {
  struct Case {
    const char* what;
    // A std::string because the paths are made at run time. The file "bin" is written while this
    // array is being initialised, so it exists before the loop starts.
    std::string path;
    const char* message;
  } cases[] = {
      {"missing", dir_ + "/none", "cannot open the file: No such file or directory"},
      {"a folder", dir_, "not a regular file"},
      {"binary", write("bin", std::string("LOG = /a\0b\n", 12)),
       "the file holds a NUL character; it is not a text file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nullptr, reader_.read(c.path.c_str()));
    ASSERT_EQ(1u, reader_.errors().size());
    EXPECT_STREQ(c.path.c_str(), reader_.errors()[0].file.c_str());
    EXPECT_EQ(0, reader_.errors()[0].line);
    EXPECT_STREQ(c.message, reader_.errors()[0].message.c_str());
  }
}

// One wrong value can be used again by references and by built-in values that depend on it. Those
// uses must stay quiet: the wrong SPOOL gives one error even though HISTORY is derived from it.
TEST_F(ConfigReaderTest, EachProblemIsReportedOnce) {
  struct Case {
    const char* what;
    const char* config;
  } cases[] = {
      {"bad reference in ADMIN_FILE", "ADMIN_FILE = $(NOPE)/admin\n"},
      {"bad directory used by defaults", "SPOOL = spool\n"},  // HISTORY's default uses it
      {"bad directory used by a reference", "LOG = log\n"},   // MASTER_LOG's default uses it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nullptr, read(c.config));
    EXPECT_EQ(1u, reader_.errors().size());
  }
}

TEST_F(ConfigReaderTest, EveryErrorIsReportedAndBounded) {
  std::string text;
  // The names differ by their number, so each line is an unknown keyword of its own and none
  // counts as given twice.
  for (int i = 0; i < ConfigReader::MAX_ERRORS + 20; ++i)
    text += "NO_SUCH_KEYWORD_" + std::to_string(i) + " = 1\n";
  EXPECT_EQ(nullptr, read(text));
  EXPECT_EQ(size_t(ConfigReader::MAX_ERRORS), reader_.errors().size());
  EXPECT_EQ(20, reader_.droppedErrors());
  // Statement i is on line i + 1, so the last error kept, for i = MAX_ERRORS - 1, is on line
  // MAX_ERRORS. This shows that the first errors are kept and the 20 later ones only counted.
  EXPECT_EQ(ConfigReader::MAX_ERRORS, reader_.errors().back().line);
}

TEST_F(ConfigReaderTest, TopologyConversionOutputIsAccepted) {
  // What the database initialisation writes from a topology file: generated
  // comments, the repeated label as a comment, and ADMIN_FILE at the end.
  std::string text = "# Automatically generated from stanza mv-config of file /etc/topo.\n"
                     "# mv-config:\nLOG = /tmp/log\n"
                     "RESOURCE_MGR_LIST = n1\n"
                     "ADMIN_FILE = " + dir_ + "/Morv_admin\n";
  // Written directly, because the read() helper would put ADMIN_FILE on the first line and this
  // layout needs it last, with an absolute path. The heading also has a blank after its colon,
  // which must not matter.
  write("Morv_admin",
        "\n# Automatically generated from stanza mv-regions of file /etc/topo.\n"
        "mv-regions: \n"
        "r1: type = region\n"
        "   region_mgr_list = n1\n"
        "n1: type = machine\n");
  std::string cfg = write("Morv_config", text);
  std::unique_ptr<ConfigData> data = reader_.read(cfg.c_str());
  for (const ConfigError& e : reader_.errors()) ADD_FAILURE() << e.text().c_str();
  ASSERT_NE(nullptr, data);
  EXPECT_NE(nullptr, data->find(CFG_REGION, "r1"));
}

TEST_F(ConfigReaderTest, SeveralFilesReadAsOneConfiguration) {
  std::string a = write("site_config", "ADMIN_FILE = site_admin\nLOG = /var/tmp/log\n");
  write("site_admin", "nodeA: type = machine\n  region = west\n");
  std::string b = write("topo_config", "ADMIN_FILE = topo_admin\nMASTER_LOG = $(LOG)/Master\n");
  write("topo_admin", "mv-regions:\nwest: type = region\n  region_mgr_list = nodeA\n");
  // Both files have an ADMIN_FILE of their own, and that is no duplicate. $(LOG) in the second
  // file takes its value from the first, and references between stanzas can be checked only after
  // all files are read, since region "west" is defined later than the machine that uses it.
  std::unique_ptr<ConfigData> data = reader_.readFiles({string(a.c_str()), string(b.c_str())});
  for (const ConfigError& e : reader_.errors()) ADD_FAILURE() << e.text().c_str();
  ASSERT_NE(nullptr, data);
  EXPECT_STREQ("/var/tmp/log/Master", data->globalString("MASTER_LOG").c_str());
  EXPECT_NE(nullptr, data->find(CFG_MACHINE, "nodeA"));  // its region is in the other file
  EXPECT_NE(nullptr, data->find(CFG_REGION, "west"));
  ASSERT_EQ(4u, data->files().size());
  // The order is site_config, site_admin, topo_config, topo_admin: an administration file follows
  // the file that names it, which puts the second configuration at index 2.
  EXPECT_STREQ(b.c_str(), data->files()[2].c_str());

  // A cluster keyword in two files is an error of the second.
  std::string c = write("other_config", "LOG = /var/tmp/other\nwest: type = region\n  region_mgr_list = nodeA\n");
  // topo_config is left out of this read, so the third file defines "west" itself; otherwise
  // nodeA's region would be unknown and add a second error. Its stanza stands in the configuration
  // file directly, without an administration file.
  EXPECT_EQ(nullptr, reader_.readFiles({string(a.c_str()), string(c.c_str())}));
  ASSERT_EQ(1u, reader_.errors().size());
  EXPECT_STREQ(c.c_str(), reader_.errors()[0].file.c_str());
  EXPECT_NE(nullptr, strstr(reader_.errors()[0].message.c_str(), "given twice"));
}

}  // namespace

namespace {

TEST_F(ConfigReaderTest, AddressesAndStanzasInAnyOrder) {
  // Stanzas out of name order, and numeric addresses of every digit count:
  // each address is kept in the form inet_ntop gives.
  const char* addresses[] = {"10.0.100.255", "0.0.0.0", "192.168.9.99", "1.20.3.255"};
  const char* names[] = {"m4", "m1", "m3", "m2"};
  std::string admin;
  for (int i = 0; i < 4; ++i)
    admin += std::string(names[i]) + ": type = machine\n   address = " + addresses[i] + "\n";
  std::unique_ptr<ConfigData> data = read("RESOURCE_MGR_LIST = m1\n", admin);
  for (const ConfigError& e : reader_.errors()) ADD_FAILURE() << e.text().c_str();
  ASSERT_NE(nullptr, data);
  std::vector<string> in_order = data->machineNames();
  ASSERT_EQ(4u, in_order.size());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(addresses[i]);
    // The file order is m4, m1, m3, m2, while position i of the result must hold m(i + 1).
    EXPECT_STREQ(("m" + std::to_string(i + 1)).c_str(), in_order[i].c_str());
    EXPECT_STREQ(addresses[i], data->getString(CFG_MACHINE, names[i], "address").c_str());
    ASSERT_NE(nullptr, data->machineByAddress(addresses[i]));
    EXPECT_STREQ(names[i], data->machineByAddress(addresses[i])->name().c_str());
  }

  // A stanza given again after others is still found twice.
  EXPECT_EQ(nullptr, read("RESOURCE_MGR_LIST = m1\n", admin + "m1: type = machine\n"));
  // The repeated m1 has no address, so the duplicate name is the only error, although m3 and m2
  // stand between the two stanzas.
  ASSERT_EQ(1u, reader_.errors().size());
  EXPECT_NE(nullptr, strstr(reader_.errors()[0].message.c_str(), "already defined"));
}

TEST_F(ConfigReaderTest, AddressTextsAreTheSystemsNumericForms) {
  // Every address text is kept as the system's conversion gives it back
  // (IPv4-mapped IPv6 in its IPv4 form), or is reported as not numeric:
  // texts in the short dotted form and near it.
  auto systemForm = [](const char* text) -> std::string {
    // INET6_ADDRSTRLEN is large enough for the longest IPv6 text with its NUL, and so for IPv4 as
    // well. The result is copied into the returned std::string before this buffer goes out of
    // scope.
    char out[INET6_ADDRSTRLEN];
    struct in_addr a4;
    struct in6_addr a6;
    if (inet_pton(AF_INET, text, &a4) == 1) return inet_ntop(AF_INET, &a4, out, sizeof out);
    // inet_pton returns 1 only for a valid text, so what fails as both families yields an empty
    // string, which inet_ntop does not produce for an address.
    if (inet_pton(AF_INET6, text, &a6) != 1) return std::string();
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      memcpy(&a4, &a6.s6_addr[12], 4);
      return inet_ntop(AF_INET, &a4, out, sizeof out);
    }
    return inet_ntop(AF_INET6, &a6, out, sizeof out);
  };
  const char* texts[] = {"127.0.0.1",  "0.0.0.0",    "255.255.255.255", "1.2.3.4",      "10.20.30.40",
                         "256.1.1.1",  "1.2.3.256",  "01.2.3.4",        "1.2.3.04",     "1.2.3.00",
                         "1.2.3",      "1.2.3.4.5",  "1.2.3.4.",        ".1.2.3.4",     "1..2.3",
                         "1.2.3.4x",   "1234.1.1.1", "1.2.3.1000",      "a.b.c.d",      "1.2.3.-4",
                         "::1",        "::ffff:10.1.2.3", "::FFFF:1.2.3.4", "fe80::1:2", "2001:DB8::1",
                         "::",         "1:2:3:4:5:6:7:8", "1.2.3.4/24"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string want = systemForm(text);
    std::unique_ptr<ConfigData> data =
        read("RESOURCE_MGR_LIST = m1\n", std::string("m1: type = machine\n   address = ") + text + "\n");
    if (want.empty()) {
      EXPECT_EQ(nullptr, data);
      ASSERT_EQ(1u, reader_.errors().size());
      // The message quotes the text as it was written, not a converted form.
      EXPECT_STREQ(("value of \"address\" is not a numeric IPv4 or IPv6 address: \"" + std::string(text) + "\"").c_str(),
                   reader_.errors()[0].message.c_str());
      continue;
    }
    for (const ConfigError& e : reader_.errors()) ADD_FAILURE() << e.text().c_str();
    ASSERT_NE(nullptr, data);
    EXPECT_STREQ(want.c_str(), data->getString(CFG_MACHINE, "m1", "address").c_str());
    // Looked up by the original spelling, while the stored one may differ: 2001:DB8::1 is kept in
    // lower case. The lookup has to convert its argument in the same way as the reader.
    const ConfigStanza* m = data->machineByAddress(text);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("m1", m->name().c_str());
  }
}

TEST_F(ConfigReaderTest, LargeFilesInSeveralRunsOfNameOrder) {
  // 300 machines written in three runs of ascending names, the last run
  // backwards, in two groups listed on continuation lines; keywords in
  // several spellings. Every machine is found, listed in name order, and
  // takes its values through its group and the default stanza.
  auto name = [](int i) {
    char b[16];
    // The number is padded to three digits so that name order equals number order (n099 before
    // n100). The checks below use i as the position in the sorted list and depend on this.
    snprintf(b, sizeof b, "n%03d", i);
    return std::string(b);
  };
  std::vector<int> order;
  for (int i = 100; i < 200; ++i) order.push_back(i);
  for (int i = 0; i < 100; ++i) order.push_back(i);
  for (int i = 299; i >= 200; --i) order.push_back(i);
  std::string admin = "default: type = machine\n   Schedd_Runs_Here = true\n";
  admin += "even: type = machine_group\n   region = r1\n   machine_list =";
  // i goes up by 2, so i % 20 == 0 starts a continuation line after every ten names, beginning
  // with the very first. The odd group does the same with remainder 1.
  for (int i = 0; i < 300; i += 2) admin += (i % 20 == 0 ? " \\\n     " : " ") + name(i);
  admin += "\nodd: type = machine_group\n   MACHINE_LIST =";
  for (int i = 1; i < 300; i += 2) admin += (i % 20 == 1 ? " \\\n     " : " ") + name(i);
  // Only "even" was given a region; "odd" has none, which the lookups below check. "spare" has no
  // stanza of its own.
  admin += ", spare\nr1: type = region\n";
  for (int i : order) {
    admin += name(i) + ": type = machine\n   ADDRESS = 10.1." + std::to_string(i / 250) + "." +
             std::to_string(i % 250 + 1) + "\n";
    // Multiples of 7 get a value of their own that must win over the default stanza's true.
    if (i % 7 == 0) admin += "   schedd_runs_here = false\n";
  }
  std::unique_ptr<ConfigData> data = read("RESOURCE_MGR_LIST = n150\n", admin);
  for (const ConfigError& e : reader_.errors()) ADD_FAILURE() << e.text().c_str();
  ASSERT_NE(nullptr, data);
  std::vector<string> names = data->machineNames();
  ASSERT_EQ(300u, names.size());
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(name(i));
    EXPECT_STREQ(name(i).c_str(), names[i].c_str());
    const ConfigStanza* m = data->find(CFG_MACHINE, name(i).c_str());
    ASSERT_NE(nullptr, m);
    std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    // Pointers are compared, not names: the lookups by address and by name must lead to the very
    // stanza that find() returned.
    EXPECT_EQ(m, data->machineByAddress(address.c_str()));
    EXPECT_EQ(m, data->machineByName(name(i).c_str()));
    ASSERT_NE(nullptr, data->machineGroupOf(name(i).c_str()));
    EXPECT_STREQ(i % 2 ? "odd" : "even", data->machineGroupOf(name(i).c_str())->name().c_str());
    EXPECT_EQ(i % 7 != 0, data->getBool(CFG_MACHINE, name(i).c_str(), "schedd_runs_here"));
    string source;
    ASSERT_NE(nullptr, data->lookup(CFG_MACHINE, name(i).c_str(), "region", &source));
    // For odd machines a value is found but 'source' stays empty: no stanza gives them a region,
    // so the value is the built-in one. Declaring 'source' inside the loop keeps the previous
    // machine's name from hiding this.
    EXPECT_STREQ(i % 2 ? "" : "even", source.c_str());
  }
  ASSERT_NE(nullptr, data->machineGroupOf("spare"));
  EXPECT_STREQ("odd", data->machineGroupOf("spare")->name().c_str());
  // Membership in a group can be asked by name alone, but it does not make "spare" a machine.
  EXPECT_EQ(nullptr, data->machineByName("spare"));

  // The same file with a name and an address given again: the stanza
  // first in name order keeps the address, and each error is on its line.
  std::string again = admin + "n050: type = machine\nextra: type = machine\n   address = 10.1.0.8\n";
  EXPECT_EQ(nullptr, read("RESOURCE_MGR_LIST = n150\n", again));
  std::vector<std::string> got;
  for (const ConfigError& e : reader_.errors()) got.push_back(e.message.c_str());
  // The address error is on n007's line, early in the file.
  std::vector<std::string> want = {
      "machines \"extra\" and \"n007\" have the same address 10.1.0.8",
      "machine stanza \"n050\" is already defined at " + adm_ + ":" +
          std::to_string(int(std::count(admin.begin(), admin.begin() + long(admin.find("\nn050:")) + 1, '\n')) + 1)};
  // Comparing whole vectors checks number, order and wording at once. The errors are expected in
  // line order, so n007's comes before the repeated n050 near the end. The line of the first n050
  // is the count of newlines up to its label plus 1, here 361. Searching for a newline, the name
  // and a colon skips the mention of n050 in the group's machine list.
  EXPECT_EQ(want, got);
}

}  // namespace
