/*
 * Checks the topology conversion and the editing of the master file against expected results. The
 * fixture gives a test its own temporary folder with a topology file and two output files; its
 * convert helper writes the topology text, empties the outputs and runs gen_tmp_configs, and read
 * returns what landed in them. The master file tests need no fixture: one works on strings alone,
 * and the other makes and removes a folder itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "commands/mvrconfig/mvrconfig.h"

namespace {

class TopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/morv_topo_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    topo_ = dir_ + "/topo";
    cfg_ = dir_ + "/cfg";
    adm_ = dir_ + "/adm";
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so the files go first; unlinking one that a test never
    // made just fails unnoticed.
    for (const std::string& f : {topo_, cfg_, adm_}) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  int convert(const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before gen_tmp_configs opens it.
    std::ofstream(topo_) << text;
    // gen_tmp_configs appends to both outputs, so they are emptied here; otherwise a second case
    // in the same test would see the text of the first.
    std::ofstream(cfg_).close();
    std::ofstream(adm_).close();
    return mvrconfig::gen_tmp_configs(topo_.c_str(), cfg_.c_str(), adm_.c_str());
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, topo_, cfg_, adm_;
};

TEST_F(TopologyTest, LabelLines) {
  struct Case {
    const char* line;
    int label;
  } cases[] = {
      {"mv-config:", 1},
      {"  mv-regions: west", 0},        // indented: a line of the stanza above
      {"mv-regions: west", 1},
      {"mv-config: node01 node02", 1},
      {"# mv-config:", 0},
      {"   ", 0},
      {"HOSTS = a:b", 0},            // a statement holding a colon
      {"START_TIME = 12:00", 0},
      {"two words: x", 0},
      {": nothing before", 0},
      {"no colon here", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.label, mvrconfig::is_label_line(c.line));
  }
}

TEST_F(TopologyTest, ConfigAndRegionsStanzasAreConverted) {
  // mv-config and mv-regions count, mv-setup is copied without counting, and the stanza "other" is
  // skipped, which gives 2.
  EXPECT_EQ(2, convert("ignored before the first label\n"
                       "mv-config: node01 node02\n"
                       "LOG = /var/log/morv\n"
                       "TIMES = 10:00\n"
                       "other:\n"
                       "SKIPPED = yes\n"
                       "mv-setup:\n"
                       "SPOOL = /var/spool/morv\n"
                       "mv-regions:\n"
                       "  west: type = region\n"
                       "    region_mgr_list = node01\n"));
  std::string t = topo_;
  // The text after the colon keeps its leading blank, hence " node01 node02".
  EXPECT_EQ("# Automatically generated from stanza mv-config of file " + t + ".\n"
            "# mv-config:\n"
            " node01 node02\n"
            "LOG = /var/log/morv\n"
            "TIMES = 10:00\n"
            "# Automatically generated from stanza mv-setup of file " + t + ".\n"
            "# mv-setup:\n"
            "SPOOL = /var/spool/morv\n"
            "ADMIN_FILE = " + adm_ + "\n",
            read(cfg_));
  EXPECT_EQ("\n# Automatically generated from stanza mv-regions of file " + t + ".\n"
            "mv-regions: \n"
            "  west: type = region\n"
            "    region_mgr_list = node01\n",
            read(adm_));
}

TEST_F(TopologyTest, CountsDecideTheAdministrationFileLine) {
  struct Case {
    const char* what;
    const char* text;
    int count;
    bool admin_line;
    const char* admin_text;  // a line the administration file must hold, or ""
  } cases[] = {
      {"one mv-config", "mv-config:\nLOG = /l\n", 1, false, ""},
      {"two mv-config", "mv-config:\nLOG = /l\nmv-config:\nSPOOL = /s\n", 2, true, ""},
      {"only mv-regions at the end", "x:\ny = 1\nmv-regions:\n  west: type = region\n", 1, false,
       "  west: type = region\n"},
      {"nothing convertible", "x:\ny = 1\n", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.count, convert(c.text));
    // The line is written when the count is above 1: two mv-config stanzas give it, one mv-regions
    // stanza alone does not.
    EXPECT_EQ(c.admin_line, read(cfg_).find("ADMIN_FILE = ") != std::string::npos);
    EXPECT_NE(std::string::npos, read(adm_).find(c.admin_text));
  }
}

TEST_F(TopologyTest, UnreadableTopologyFileConvertsNothing) {
  // gen_tmp_configs returns before it touches an output when it cannot open the topology file.
  EXPECT_EQ(0, mvrconfig::gen_tmp_configs((dir_ + "/missing").c_str(), cfg_.c_str(), adm_.c_str()));
}

TEST(MasterFileTest, SettingsAreMatchedByTheirKeyword) {
  const std::string text =
      "# MorvDB = old comment\n"
      "MorvUserid = morv\n"
      "morvdb = db2\n"
      "MorvDBX = keep\n"
      "MorvConfig = /x/cfg\n"
      "MorvConfigShmKey = 1234\n"
      "MorvConfigHosts = h1\n"
      "\n";
  // The match ignores case but needs the whole keyword: morvdb is commented out, MorvDBX stays,
  // and the new setting goes to the end.
  EXPECT_EQ("# MorvDB = old comment\n"
            "MorvUserid = morv\n"
            "#morvdb = db2\n"
            "MorvDBX = keep\n"
            "MorvConfig = /x/cfg\n"
            "MorvConfigShmKey = 1234\n"
            "MorvConfigHosts = h1\n"
            "\n"
            "MorvDB = db1\n",
            mvrconfig::MasterFile::setDb(text, "db1"));
  // MorvConfig itself is commented out; the longer keywords that begin with it stay as they are.
  EXPECT_EQ("# MorvDB = old comment\n"
            "MorvUserid = morv\n"
            "morvdb = db2\n"
            "MorvDBX = keep\n"
            "#MorvConfig = /x/cfg\n"
            "MorvConfigShmKey = 1234\n"
            "MorvConfigHosts = h1\n"
            "\n",
            mvrconfig::MasterFile::commentConfig(text));
}

TEST(MasterFileTest, ReplaceKeepsTheModeAndLeavesNoTemporaryFile) {
  char tmpl[] = "/tmp/morv_master_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl, path = dir + "/Morv.cfg";
  std::ofstream(path) << "MorvDB = a\n";
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(mvrconfig::MasterFile::replace(path.c_str(), "MorvDB = b\n", 0600));
  std::string text;
  ASSERT_TRUE(mvrconfig::MasterFile::read(path.c_str(), &text));
  EXPECT_EQ("MorvDB = b\n", text);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_FALSE(mvrconfig::MasterFile::replace((dir + "/no/such/dir/f").c_str(), "x", 0644));
  unlink(path.c_str());
  EXPECT_EQ(0, rmdir(dir.c_str()));  // nothing else was left in the folder
}

}  // namespace
