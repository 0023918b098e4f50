/*
 * Checks two parts of the configuration loader against real files in a fresh temporary directory:
 * rewriting the shared memory key in a master configuration file, and marking the local machine's
 * state fields as changed. The first works on text alone, comparing the whole file before and
 * after. The second needs a loaded configuration, so it hands the loader its master data, reads
 * the stanza file, and only then sets marks.
 */
#include "configurator/mv_config_to_shm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/config/mv_items.h"

namespace {

// The first line that sets the key is replaced and a later duplicate stays, so 5 and 6 become 77
// and 6. The name matches in any case and after blanks, but not in a comment or as the start of a
// longer name.
TEST(SaveShmKeyTest, ReplacesOnlyTheLineThatSetsTheKey) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"MorvConfig = /c\n", "MorvConfig = /c\nMorvConfigShmKey = 77\n"},
      {"MorvConfig = /c", "MorvConfig = /c\nMorvConfigShmKey = 77\n"},
      {"# MorvConfigShmKey = 5\nMorvConfig = /c\n", "# MorvConfigShmKey = 5\nMorvConfig = /c\nMorvConfigShmKey = 77\n"},
      {"MorvConfigShmKeyOld = 5\n", "MorvConfigShmKeyOld = 5\nMorvConfigShmKey = 77\n"},
      {"  morvconfigshmkey=5\nA = b\n", "MorvConfigShmKey = 77\nA = b\n"},
      {"MorvConfigShmKey = 5\nX = y\nMorvConfigShmKey = 6\n", "MorvConfigShmKey = 77\nX = y\nMorvConfigShmKey = 6\n"},
      {"A = b\r\nMorvConfigShmKey = 5\r\n", "A = b\r\nMorvConfigShmKey = 77\n"},
  };
  char tmpl[] = "/tmp/morv_savekey_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string path = std::string(tmpl) + "/Morv.cfg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // key is saved.
    std::ofstream(path) << c.before;
    chmod(path.c_str(), 0640);
    ASSERT_EQ(0, MvConfigToShm::saveShmKey(77, string(path.c_str())));
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(c.after, s.str());
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);  // the file keeps its permissions
  }
  // A file that cannot be read is left alone.
  EXPECT_EQ(-1, MvConfigToShm::saveShmKey(77, string((std::string(tmpl) + "/none").c_str())));
  system((std::string("rm -rf ") + tmpl).c_str());
}

// The change marks of a load follow the loading host, named by its
// machine's name or an alias; a host that is no machine leaves none.
TEST(LocalChangeBitsTest, OnlyTheLoadingHostsMachineIsMarked) {
  char tmpl[] = "/tmp/morv_marks_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  std::ofstream(dir + "/cfg") << "nodeA: type = machine\n  alias = a1\nnodeB: type = machine\n";
  MvConfigToShm loader;
  std::unique_ptr<MasterConfigData> master(new MasterConfigData());
  master->config_file = string((dir + "/cfg").c_str());
  loader.setMasterConfigData(std::move(master));
  loader.getRawConfigFromFiles();
  ASSERT_NE(nullptr, loader.config());
  struct Case {
    const char* host;
    const char* marked;  // the machine with the marks, or null
  } cases[] = {{"nodeA", "nodeA"}, {"nodeB", "nodeB"}, {"a1", "nodeA"}, {"stranger", nullptr}};
  const std::vector<int> marks = {MV_VarStartdRunning, MV_VarScheddRunning};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // One loader serves all cases, so each call must also clear the marks of the one before: "a1"
    // moves them from nodeB back to nodeA.
    loader.localChangeBits(c.host);
    for (const char* m : {"nodeA", "nodeB"}) {
      const ConfigStanza* st = loader.config()->find(CFG_MACHINE, m);
      ASSERT_NE(nullptr, st);
      bool want = c.marked != nullptr && strcmp(c.marked, m) == 0;
      EXPECT_EQ(want ? marks : std::vector<int>(), st->changeMarks()) << m;
    }
  }
  system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
