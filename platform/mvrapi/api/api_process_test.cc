/*
 * Exercises the life of the command-side process object: what its destructor closes and frees, how
 * configuration files become a configuration or an error chain, and how create() builds and gives
 * back the cluster model. The configuration tests write small files into a fresh directory and
 * reach them through MORV_MASTER_CONFIG, which the fixture sets before and unsets after the test
 * body. The registered process object, the current cluster and the machine table are global to the
 * test program, so a test must destroy its object before the next one starts; otherwise create()
 * would return the old object without reading the new files.
 */
#include "lib/api/common/api_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/api/common/mv_error.h"
#include "lib/config/config_data.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"

namespace {

// F_GETFD changes nothing and fails on a closed descriptor, so this is a pure probe.
int isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(ApiProcessTest, DestructionClosesOnlyARealListenSocket) {
  struct Case {
    const char* what;
    int use_pipe;  // listenSocket is a pipe end; otherwise 'fd' itself
    int fd;
    int closed;
  } cases[] = {
      {"socket above 0", 1, 0, 1},
      {"minus one", 0, -1, 0},
      {"zero", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    int fd = c.use_pipe ? p[0] : c.fd;
    // Descriptor 0 may already be closed where the tests run, so its state is compared with the
    // one found here, not with a fixed value.
    int zero_open = isOpen(0);
    ApiProcess* a = new ApiProcess();
    EXPECT_EQ(a, ApiProcess::theApiProcess);
    a->listenSocket = fd;
    a->returnDataList.insert(new ReturnData());
    a->returnDataList.insert(new ReturnData());
    delete a;  // the results go too (leaks show under the sanitizers)
    EXPECT_EQ(nullptr, ApiProcess::theApiProcess);
    EXPECT_EQ(c.closed ? 0 : 1, isOpen(p[0]));
    EXPECT_EQ(zero_open, isOpen(0));
    // In the first case the destructor has closed this end; in the other two the pipe was never
    // handed over and is closed here.
    if (!c.closed) close(p[0]);
    close(p[1]);
  }
}

class ApiProcessConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/morv_api_cfg.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    setenv("MORV_MASTER_CONFIG", (dir_ + "/Morv.cfg").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("MORV_MASTER_CONFIG");
    ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str()));
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
  }
  std::string dir_;
};

// The master file gives the full path of Morv_config, which in turn names the administration file
// by its bare name; all three lie in dir_.
TEST_F(ApiProcessConfigTest, ReadsTheFilesTheMasterFileNames) {
  write("Morv.cfg", "MorvUserid = morv\nMorvConfig = " + dir_ + "/Morv_config\n");
  write("Morv_config", "RESOURCE_MGR_LIST = nodeB\nADMIN_FILE = Morv_admin\n");
  write("Morv_admin", "nodeB: type = machine\n  address = 127.0.0.3\n");
  ApiProcess a;
  ASSERT_EQ(0, a.config());
  EXPECT_TRUE(a.config_complete);
  ASSERT_NE(nullptr, a.configData());
  EXPECT_STREQ("nodeB", a.configData()->globalList("RESOURCE_MGR_LIST")[0].c_str());
  EXPECT_STREQ((dir_ + "/Morv.cfg").c_str(), a.morv_cfg.c_str());
  EXPECT_EQ(nullptr, a.takeError());
}

TEST_F(ApiProcessConfigTest, ConfigurationErrorsComeBackAsOneErrorChain) {
  write("Morv.cfg", "MorvConfig = " + dir_ + "/Morv_config\n");
  write("Morv_config", "LOG = relative\nNO_SUCH = 1\n");
  ApiProcess a;
  EXPECT_EQ(-1, a.config());
  EXPECT_FALSE(a.config_complete);
  MvError* e = a.takeError();
  ASSERT_NE(nullptr, e);
  string text;
  e->explain(text);
  std::string t = text.c_str();
  EXPECT_NE(std::string::npos, t.find("2539-355 Error processing configuration file. " + dir_ +
                                      "/Morv_config:1: value of \"LOG\" is not an absolute path"));
  EXPECT_NE(std::string::npos, t.find("Morv_config:2: unknown keyword \"NO_SUCH\""));
  EXPECT_LT(t.find(":1:"), t.find(":2:")) << t;
  delete e;
}

// No file is written, so the variable names a path that does not exist.
TEST_F(ApiProcessConfigTest, MissingMasterFileIsAnError) {
  ApiProcess a;
  EXPECT_EQ(-1, a.config());
  MvError* e = a.takeError();
  ASSERT_NE(nullptr, e);
  // text() gives the project's own string, whose find is compared with -1 here, unlike std::string
  // and its npos.
  EXPECT_NE(-1, e->text().find("Morv.cfg"));
  delete e;
}

TEST(ApiProcessUserTest, KnowsItsEffectiveUser) {
  ApiProcess a;
  a.init_userid();
  EXPECT_EQ(geteuid(), a.processEuid);
  // Holds for a user without a password entry too, since init_userid() then stores the uid's
  // digits.
  EXPECT_GT(a.processEuidName.length(), 0);
  EXPECT_STREQ(a.processEuidName.c_str(), a.getProcessUidName());
}

TEST_F(ApiProcessConfigTest, CreateBuildsTheModelAndFindsTheLocalMachine) {
  char host[256] = {};
  // Passing one byte less than the zero-filled array keeps the name terminated. The name has to be
  // the real one, because create() looks the local machine up by what gethostname returns.
  ASSERT_EQ(0, gethostname(host, sizeof(host) - 1));
  write("Morv.cfg", "MorvConfig = " + dir_ + "/Morv_config\n");
  write("Morv_config", "RESOURCE_MGR_LIST = nodeB\nCOMM = /var/morv/comm\nADMIN_FILE = Morv_admin\n");
  write("Morv_admin", std::string(host) + ": type = machine\n  address = 127.0.0.2\n" +
                          "nodeB: type = machine\n  address = 127.0.0.3\n");
  ApiProcess* p = ApiProcess::create(1);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(p, ApiProcess::theApiProcess);
  EXPECT_EQ(p, ApiProcess::create(1));  // one per process
  EXPECT_TRUE(p->config_complete);
  ASSERT_NE(nullptr, MvConfig::this_cluster);
  EXPECT_STREQ("/var/morv/comm", p->commDirectory().c_str());  // from the cluster object
  MvMachine* local = dynamic_cast<MvMachine*>(p->getLocalMachine());
  ASSERT_NE(nullptr, local);
  EXPECT_STREQ(host, local->getName().c_str());
  EXPECT_EQ(2, MvMachine::machine_count());

  // The destructor releases the local machine before it unloads the model; the checks below expect
  // neither a cluster nor a machine to remain.
  delete p;  // gives the model back
  EXPECT_EQ(nullptr, ApiProcess::theApiProcess);
  EXPECT_EQ(nullptr, MvConfig::this_cluster);
  EXPECT_EQ(0, MvMachine::machine_count());
}

TEST_F(ApiProcessConfigTest, CreateThrowsTheConfigurationError) {
  write("Morv.cfg", "MorvConfig = " + dir_ + "/Morv_config\n");
  write("Morv_config", "NO_SUCH = 1\n");
  MvError* thrown = nullptr;
  try {
    // create() deletes its half-built object before throwing, and the failure comes before any
    // model is loaded, so both globals must be null afterwards. The error is thrown as a pointer,
    // and the test deletes it.
    ApiProcess::create(1);
  } catch (MvError* e) {
    thrown = e;
  }
  ASSERT_NE(nullptr, thrown);
  EXPECT_NE(-1, thrown->text().find("NO_SUCH"));
  delete thrown;
  EXPECT_EQ(nullptr, ApiProcess::theApiProcess);
  EXPECT_EQ(nullptr, MvConfig::this_cluster);
}

TEST(ApiProcessConfigObjectTest, AllocateConfigGivesTheCommandsConfigurationObject) {
  ApiProcess a;
  MvConfig* c = a.allocateConfig();
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("MvConfigApi", c->type_name());
  EXPECT_TRUE(c->isCurrent());
  delete c;
}

}  // namespace
