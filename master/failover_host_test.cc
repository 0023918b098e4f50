/*
 * Checks, in a scratch directory, that the three roles have separate record files, that a second
 * write replaces the first completely, and that a failed write reports -1.
 */
#include "master/failover_host.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Skips names that start with a dot, which keeps "." and ".." out of the count.
int entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(FailoverRecordTest, EachRoleHasItsFileRewrittenWhole) {
  // A writable array, because mkdtemp puts the generated name in place of the X characters.
  char tmpl[] = "/tmp/failover_rec_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  string dir(tmpl);
  const struct {
    RoleKind kind;
    const char* file;
  } cases[] = {{CentralManagerRole, "/Morv_CM"}, {ResourceManagerRole, "/Morv_RESD"}, {RegionManagerRole, "/Morv_RegMgr"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_STREQ((std::string(tmpl) + c.file).c_str(), MasterFailover::recordPath(dir, c.kind).c_str());
    ASSERT_EQ(0, MasterFailover::writeRecord(dir, c.kind, string("a-long-host-name.example")));
    // The second name is shorter, so an overwrite without truncation would leave
    // "-long-host-name.example" behind it.
    ASSERT_EQ(0, MasterFailover::writeRecord(dir, c.kind, string("n2")));
    EXPECT_EQ("n2", slurp(std::string(tmpl) + c.file));  // no tail of the longer name
  }
  EXPECT_EQ(3, entries(tmpl));  // no temporary left behind
  // A directory that cannot be written fails and leaves nothing.
  EXPECT_EQ(-1, MasterFailover::writeRecord(string("/nonexistent/dir"), CentralManagerRole, string("n1")));
  std::system((std::string("rm -rf ") + tmpl).c_str());
}

}  // namespace
