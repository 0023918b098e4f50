/*
 * Prepares a private directory, runs the daemon from it and observes it from outside. The
 * constructor makes the directories and picks the ports, configure() writes the files that start()
 * points the child to, and the destructor kills the child and removes the directory. configure()
 * therefore has to come before start(), and setMasterPort() before configure() to have an effect
 * on the files. Logs are read afresh from disk at each query, and the wait methods poll those
 * queries.
 */
#include "testing/standins/resmgr_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testing/free_port.h"

namespace {

// A file that cannot be opened reads as empty, so the logs can be polled before the daemon has
// created them.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
int countIn(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

int freeLoopbackPort() { return freePortOn("127.0.0.1", false); }

std::string processLoopbackAddress(int second) {
  // Process id 1000 gives x = 1000 >> 7 = 7 and y = (104 << 1) | 1 = 209. The low bit that is set
  // keeps the last part from being 0.
  unsigned p = static_cast<unsigned>(getpid());
  return "127." + std::to_string(second) + "." + std::to_string((p >> 7) & 255) + "." +
         std::to_string(((p & 127) << 1) | 1);
}

std::string ResmgrHarness::userName() {
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "root";
}

ResmgrHarness::ResmgrHarness(const std::string& binary) : binary_(binary) {
  char tmpl[] = "/tmp/resmgr_it_XXXXXX";
  const char* d = mkdtemp(tmpl);
  dir_ = d != nullptr ? d : "/tmp";
  mkdir((dir_ + "/log").c_str(), 0755);
  mkdir((dir_ + "/spool").c_str(), 0755);
  mkdir((dir_ + "/comm").c_str(), 0755);
  port_ = freeLoopbackPort();
  // A port just released may be handed out again at once: the stand-in
  // master, listening on its port first, would hold the daemon's.
  for (int tries = 0; tries < 20 && (master_port_ == 0 || master_port_ == port_); ++tries)
    master_port_ = freeLoopbackPort();
}

ResmgrHarness::~ResmgrHarness() {
  // The child is killed and reaped first, so that it no longer writes into the directory being
  // removed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  // The prefix check spares "/tmp" itself, which dir_ holds when mkdtemp() failed.
  if (dir_.rfind("/tmp/resmgr_it_", 0) == 0 && system(cmd.c_str()) != 0) {
  }
}

void ResmgrHarness::configure(const std::vector<Host>& hosts, const std::string& globals,
                              const std::string& stanzas) {
  // The caller's texts are joined on as they are: 'globals', own_stanza and each 'extra' must end
  // in a newline, or the next statement runs into their last line.
  std::ostringstream cfg;
  cfg << "LOG = " << dir_ << "/log\n"
      << "SPOOL = " << dir_ << "/spool\n"
      << "COMM = " << dir_ << "/comm\n"
      << "RESOURCE_MGR_LIST = rm1\n"
      << "CENTRAL_MANAGER_LIST = rm1\n"
      << "MORV_ADMIN = " << userName() << "\n"
      << "RESOURCE_MGR_STREAM_PORT = " << port_ << "\n"
      << "MASTER_STREAM_PORT = " << master_port_ << "\n"
      << "RESOURCE_MGR_DEBUG = D_DAEMON D_TRANSACTION\n"
      << "MAX_RESOURCE_MGR_LOG = 0\n"
      << globals << "ADMIN_FILE = Morv_admin\n";
  writeFile(dir_ + "/Morv_config", cfg.str());
  std::ostringstream admin;
  admin << "default: type = machine\n   schedd_runs_here = true\n   startd_runs_here = true\n\n";
  admin << "rm1: type = machine\n   address = 127.0.0.1\n" << own_stanza;
  for (const Host& h : hosts) admin << h.name << ": type = machine\n   address = " << h.address << "\n" << h.extra;
  admin << "\n" << stanzas;
  writeFile(dir_ + "/Morv_admin", admin.str());
  writeFile(dir_ + "/Morv.cfg", "MorvDB = none\nMorvConfig = " + dir_ + "/Morv_config\n");
}

bool ResmgrHarness::start(bool foreground) {
  std::string master = dir_ + "/Morv.cfg";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setenv("MORV_MASTER_CONFIG", master.c_str(), 1);
    std::string out = dir_ + "/log/stderr";
    // The first freopen empties the file, the second appends, so both streams share it without
    // stdout wiping what stderr wrote.
    if (freopen(out.c_str(), "w", stderr) == nullptr || freopen(out.c_str(), "a", stdout) == nullptr) _exit(126);
    if (foreground) {
      execl(binary_.c_str(), "Morv_resource_mgr", "-f", static_cast<char*>(nullptr));
    } else {
      execl(binary_.c_str(), "Morv_resource_mgr", static_cast<char*>(nullptr));
    }
    // A failed exec shows up as exit status 127 from waitExit(); start() has already returned true
    // by then.
    _exit(127);
  }
  pid_ = pid;
  return true;
}

void ResmgrHarness::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ResmgrHarness::waitExit(int timeout_ms) {
  // Also -1 when there is no child to wait for.
  if (pid_ <= 0) return -1;
  int status = 0;
  bool done = waitFor(
      [&] {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      timeout_ms);
  if (!done) return -1;
  // Forgetting the reaped id makes running() false and keeps signal() and the destructor from
  // hitting a process that later gets the same id. After a timeout it is kept, so waiting again is
  // possible.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -2;
}

// Both files are joined, so a message written to each of them counts twice in logCount().
std::string ResmgrHarness::log() const { return readAll(dir_ + "/log/ResourceMgrLog") + readAll(dir_ + "/log/stderr"); }

int ResmgrHarness::logCount(const std::string& text) const { return countIn(log(), text); }

bool ResmgrHarness::waitLog(const std::string& text, int n, int timeout_ms) const {
  return waitFor([&] { return logCount(text) >= n; }, timeout_ms);
}

std::string ResmgrHarness::ras() const { return readAll(dir_ + "/log/RM.RAS"); }

int ResmgrHarness::rasCount(const std::string& id) const { return countIn(ras(), id); }

bool ResmgrHarness::waitRas(const std::string& id, int n, int timeout_ms) const {
  return waitFor([&] { return rasCount(id) >= n; }, timeout_ms);
}

pid_t ResmgrHarness::daemonPidFromSocket() const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = unixPath();
  if (fd < 0 || path.size() >= sizeof a.sun_path) return -1;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  pid_t pid = -1;
  // Connecting is enough to learn the owner: the kernel supplies the peer's credentials. After a
  // detached start this can differ from pid_, which is the process that was launched.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  close(fd);
  return pid;
}
