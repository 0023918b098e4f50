/*
 * Checks the version comparison and the port probe against real files and a real socket. The first
 * test writes small version files into a temporary directory and compares them in pairs. The
 * second listens on one loopback address and probes that address, a neighbouring one and port 0.
 */
#include "master/startup_report.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

TEST(VersionFilesTest, OnlyTwoReadableDifferentLinesDiffer) {
  char tmpl[] = "/tmp/version_files_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  // The second line differs from file b on purpose: only first lines may count.
  std::ofstream(dir + "/a") << "2.3.4.0\nrest\n";
  std::ofstream(dir + "/b") << "2.3.4.0\n";
  std::ofstream(dir + "/c") << "2.3.5.1\n";
  // Opening and closing the temporary stream leaves a file of zero bytes.
  std::ofstream(dir + "/empty");
  const struct {
    const char* sched;
    const char* resmgr;
    int want;
  } cases[] = {
      {"a", "b", 0}, {"a", "c", 1}, {"a", "missing", 0}, {"missing", "c", 0}, {"empty", "c", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sched) + " " + c.resmgr);
    std::string s, r;
    EXPECT_EQ(c.want, versionFilesDiffer((dir + "/" + c.sched).c_str(), (dir + "/" + c.resmgr).c_str(), &s, &r));
    if (c.want) {
      EXPECT_EQ("2.3.4.0", s);
      EXPECT_EQ("2.3.5.1", r);
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(PortInUseTest, ListeningPortOfTheAddressIsTaken) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.6.1", &a.sin_addr);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(fd, 1));
  socklen_t len = sizeof a;
  // The bind above left the port at 0, so the kernel chose one; this reads it back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  EXPECT_TRUE(portInUse("127.0.6.1", port));
  EXPECT_FALSE(portInUse("127.0.6.2", port));  // another machine's address
  EXPECT_FALSE(portInUse("127.0.6.1", 0));
  close(fd);
  EXPECT_FALSE(portInUse("127.0.6.1", port));
}

}  // namespace
