/*
 * Writes small configuration files under /tmp, runs the master configuration readers on them and
 * compares the chosen source, hosts, key and reason for refusal. Further tests look up single
 * keywords, move the file's path through the environment and classify comment and blank lines. The
 * last test sends the default Printer into a temporary file to read back what checkConfig logs.
 * The environment and the default Printer are shared by the whole process, so the tests that
 * change them put them back.
 */
#include "lib/config/master_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// Returns the path of a new file, which the caller unlinks. mkstemp writes the final name into
// 'path', so that has to be an array and not a literal.
std::string writeTemp(const std::string& text) {
  char path[] = "/tmp/morv_master_cfg.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes the text before a
  // test opens the file.
  std::ofstream(path) << text;
  return path;
}

// The rows cover the order of sources and the rule that the first setting counts. The last row has
// a key but no source, which is accepted: the key's flag is then the one flag set.
TEST(MasterConfigTest, SourceAndKeyFromTheSettings) {
  struct Case {
    const char* what;
    const char* text;
    int flags;
    const char* dsn;
    const char* file;
    int hosts;
    int key;
  } cases[] = {
      {"database", "MorvUserid = morv\nMorvGroupid = morv\nMorvDB = db1\n", SOURCE_IS_DB, "db1", "",
       0, 0},
      {"none is no database", "MorvDB = NONE\nMorvConfig = /x/cfg\n", SOURCE_IS_FILES, "", "/x/cfg",
       0, 0},
      {"commented database", "#MorvDB = db2\n  # MorvDB = db3\nMorvConfig = /x/cfg\n",
       SOURCE_IS_FILES, "", "/x/cfg", 0, 0},
      {"configuration hosts", "MorvConfigHosts = hostA, hostB\n", SOURCE_IS_SERVER, "", "", 2, 0},
      {"key", "MorvDB = db1\nMorvConfigShmKey = -12345\n", SOURCE_IS_DB | SHM_KEY_IS_CONFIGURED,
       "db1", "", 0, -12345},
      {"first setting counts", "MorvConfigShmKey = 7\nMorvConfigShmKey = 8\n",
       SHM_KEY_IS_CONFIGURED, "", "", 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = writeTemp(c.text);
    MasterConfigData data;
    string why;
    ASSERT_EQ(0, readMasterConfig(path.c_str(), &data, &why)) << why.c_str();
    EXPECT_EQ(c.flags, data._flags);
    EXPECT_STREQ(c.dsn, data.odbc_stanza.c_str());
    EXPECT_STREQ(c.file, data.config_file.c_str());
    EXPECT_EQ(size_t(c.hosts), data.server_hosts.size());
    EXPECT_EQ(c.key, data.configured_shmkey);
    unlink(path.c_str());
  }
}

// The lookup ignores case, trims the spaces behind "db1" and keeps the one inside "/a b/cfg". A
// missing keyword and a missing file both give null.
TEST(MasterConfigTest, ValueOfOneKeyword) {
  std::string path = writeTemp("# comment\n\nMorvDB = db1  \nmorvconfig = /a b/cfg\n");
  char* v = get_config_value(path.c_str(), "MorvDB", 0);
  ASSERT_NE(nullptr, v);
  EXPECT_STREQ("db1", v);
  free(v);
  v = get_config_value(path.c_str(), "MorvConfig", 0);
  ASSERT_NE(nullptr, v);
  EXPECT_STREQ("/a b/cfg", v);
  free(v);
  EXPECT_EQ(nullptr, get_config_value(path.c_str(), "MorvConfigShmKey", 0));
  EXPECT_EQ(nullptr, get_config_value("/nonexistent/Morv.cfg", "MorvDB", 0));
  unlink(path.c_str());
}

// The first key stops at the "x", the second is beyond INT_MAX. The last row has a good host
// first, so a bad one further on must be found too.
TEST(MasterConfigTest, BadSettingsAreRefused) {
  struct Case {
    const char* text;
    const char* named;  // what the reason names
  } cases[] = {
      {"MorvConfigShmKey = 0x10\n", "MorvConfigShmKey"},
      {"MorvConfigShmKey = 99999999999\n", "MorvConfigShmKey"},
      {"MorvConfigHosts = hostA -oProxyCommand=x\n", "-oProxyCommand=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = writeTemp(c.text);
    MasterConfigData data;
    string why;
    EXPECT_EQ(-1, readMasterConfig(path.c_str(), &data, &why));
    EXPECT_NE(-1, why.find(c.named));
    unlink(path.c_str());
  }
}

TEST(MasterConfigTest, EnvironmentNamesTheFileForOrdinaryPrograms) {
  std::string path = writeTemp("MorvDB = db1\n");
  // Honoured because the test runs with equal real and effective ids, or as root.
  setenv("MORV_MASTER_CONFIG", path.c_str(), 1);
  char* found = get_morv_cfg();
  ASSERT_NE(nullptr, found);
  EXPECT_STREQ(path.c_str(), found);
  free(found);
  unlink(path.c_str());
  // There is no return to the built-in path when the variable names a missing file.
  EXPECT_EQ(nullptr, get_morv_cfg());  // named file gone
  // Later tests in this process would otherwise still see the variable.
  unsetenv("MORV_MASTER_CONFIG");
}

// A "#" behind other text does not make a comment line.
TEST(MasterConfigTest, CommentAndBlankLines) {
  EXPECT_TRUE(ckcommentln("  # x"));
  EXPECT_FALSE(ckcommentln("x # y"));
  EXPECT_TRUE(blankline(" \t "));
  EXPECT_FALSE(blankline(" a "));
}

}  // namespace

#include "lib/config/node_config.h"
#include "lib/util/printer.h"

namespace {

TEST(CheckConfigTest, LogsEveryProblemAndCountsThem) {
  std::string cfg = writeTemp("LOG = /tmp\nBAD LINE\nSPOOL = relative\n");
  FILE* out = tmpfile();
  ASSERT_NE(nullptr, out);
  Printer* p = new Printer(new PrinterToFile(out, "capture"), D_ALWAYS);
  Printer* old = Printer::getDefPrinter();
  Printer::setDefPrinter(p);
  EXPECT_EQ(2, checkConfig(cfg.c_str()));
  // Put back before 'out' is closed, so that later messages do not go to a closed file.
  Printer::setDefPrinter(old);
  // A stream that was written must be flushed or repositioned before it is read, and the reading
  // has to start at the top.
  fflush(out);
  rewind(out);
  char buf[1024];
  std::string all;
  while (fgets(buf, sizeof buf, out)) all += buf;
  fclose(out);
  EXPECT_NE(std::string::npos, all.find("2539-355 Error processing configuration file. " + cfg + ":2: "));
  EXPECT_NE(std::string::npos, all.find(cfg + ":3: value of \"SPOOL\""));
  unlink(cfg.c_str());

  // The count is 0 for a file without problems, so the result can serve as a pass or fail answer.
  std::string good = writeTemp("LOG = /tmp\n");
  EXPECT_EQ(0, checkConfig(good.c_str()));
  unlink(good.c_str());
}

}  // namespace
