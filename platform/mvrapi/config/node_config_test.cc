#include "lib/config/node_config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "lib/config/config_buffers.h"
#include "lib/config/config_reader.h"
#include "lib/config/mv_config_stats.h"
#include "lib/config/mv_shm_config.h"

namespace {

// Each test in an IPC namespace of its own: the segment it loads is the
// node's (the key of seed 1) there only.
class NodeConfigSegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWIPC) != 0) GTEST_SKIP() << "no IPC namespace: " << strerror(errno);
    char tmpl[] = "/tmp/morv_node_config_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    std::ofstream(dir_ + "/Morv_config") << "LOG = /var/tmp/log\nnodeA: type = machine\n";
    std::ofstream(dir_ + "/Morv.cfg") << "MorvConfig = " << dir_ << "/Morv_config\n";
    string why;
    ASSERT_EQ(0, readMasterConfig((dir_ + "/Morv.cfg").c_str(), &master_, &why)) << why.c_str();
    ConfigReader reader;
    config_ = reader.read((dir_ + "/Morv_config").c_str());
    ASSERT_NE(nullptr, config_);
  }
  void TearDown() override {
    if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Loads the configuration as loaded for 'stats', leaving mode 'mode'.
  void load(const MvConfigStats& stats, int mode) {
    std::vector<datum> buffers;
    string why;
    ASSERT_EQ(0, buildConfigBuffers(*config_, 115, &buffers, &why));
    MvShmConfig seg(nodeShmKey(master_), SHM_WRITE);
    ASSERT_EQ(0, seg.lock());
    ASSERT_EQ(0, seg.attachShm(&why));
    datum source;
    ASSERT_TRUE(stats.encode(&source));
    seg.updateConfigSourceData(source);
    free(source.dptr);
    for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) seg.writeBuffer(buffers[size_t(i)], configBufferKind(i));
    freeConfigBuffers(&buffers);
    ASSERT_EQ(0, seg.commit(&why));
    seg.setShmMode(mode);
  }

  std::string dir_;
  MasterConfigData master_;
  std::unique_ptr<ConfigData> config_;
};

TEST_F(NodeConfigSegmentTest, SegmentIsUsedOnlyWhenCompleteCurrentAndOurs) {
  string why;
  EXPECT_EQ(nullptr, readConfigFromShm(master_, &why));  // none yet

  MvConfigStats ours = MvConfigStats::forSource(master_, config_->files());
  MasterConfigData other = master_;
  other.master_config_file = "/etc/other.cfg";
  struct Case {
    const char* what;
    MvConfigStats stats;
    int mode;
    const char* refusal;  // null: used
  } cases[] = {
      {"incomplete", ours, SHM_MODE_INCOMPLETE, "not complete"},
      {"another master file", MvConfigStats::forSource(other, config_->files()), SHM_MODE_COMPLETE, "loaded for"},
      {"ours", ours, SHM_MODE_COMPLETE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(c.stats, c.mode);
    why = "";
    std::unique_ptr<ConfigData> got = readConfigFromShm(master_, &why);
    if (c.refusal == nullptr) {
      ASSERT_NE(nullptr, got) << why.c_str();
      EXPECT_NE(nullptr, got->find(CFG_MACHINE, "nodeA"));
    } else {
      EXPECT_EQ(nullptr, got);
      EXPECT_NE(nullptr, strstr(why.c_str(), c.refusal)) << why.c_str();
    }
  }
  // A changed configuration file makes it out of date.
  std::ofstream(dir_ + "/Morv_config", std::ios::app) << "nodeB: type = machine\n";
  EXPECT_EQ(nullptr, readConfigFromShm(master_, &why));
  EXPECT_NE(nullptr, strstr(why.c_str(), "changed")) << why.c_str();
}

// The configurator a program starts, as its end is seen: a status of 0 is
// the only success; one that cannot be run, fails or outlives the wait is
// an error that says so.
TEST(RunNodeConfiguratorTest, OnlyAConfiguratorThatEndsWithZeroSucceeds) {
  if (getuid() != 0) GTEST_SKIP() << "the configurator's path is chosen only by root";
  char tmpl[] = "/tmp/morv_runconf_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  std::ofstream(dir + "/slow") << "#!/bin/sh\nexec sleep 30\n";
  std::ofstream(dir + "/noisy") << "#!/bin/sh\necho to-stdout; read x && echo got-input; exit 0\n";
  chmod((dir + "/slow").c_str(), 0755);
  chmod((dir + "/noisy").c_str(), 0755);
  struct Case {
    std::string path;
    int seconds;
    int rc;
    const char* why;
  } cases[] = {
      {"/bin/true", 30, 0, ""},
      {dir + "/noisy", 30, 0, ""},  // no input; its output goes to standard error
      {"/bin/false", 30, -1, "/bin/false ended with status 1"},
      {dir + "/none", 30, -1, "/none cannot be run: No such file or directory"},
      {dir + "/slow", 1, -1, "/slow did not end within 1 seconds and was killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    setenv("MORV_CONFIGURATOR", c.path.c_str(), 1);
    EXPECT_STREQ(c.path.c_str(), configuratorPath().c_str());
    string why;
    EXPECT_EQ(c.rc, runNodeConfigurator(c.seconds, &why));
    EXPECT_NE(nullptr, strstr(why.c_str(), c.why)) << why.c_str();
  }
  // A path that is not absolute is not taken.
  setenv("MORV_CONFIGURATOR", "bin/true", 1);
  EXPECT_STREQ("/usr/bin/Morv_configurator", configuratorPath().c_str());
  unsetenv("MORV_CONFIGURATOR");
  ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
}

}  // namespace
