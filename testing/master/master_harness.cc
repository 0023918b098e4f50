/*
 * Gives each test a temporary folder, writes the configuration there, and runs the master as a
 * child whose environment points at that folder. Everything the test learns afterwards comes from
 * files under it: the waiting methods read them again every few milliseconds until a condition
 * holds or a scaled deadline passes. configure() comes before start(), since it writes the file
 * the child is told to load, and setters that affect the configuration come before configure().
 * The child's process id is kept until it is reaped, and the folder's path in the environment lets
 * the destructor find processes that left the child's group.
 */
#include "testing/master/master_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/eventually.h"
#include "testing/free_port.h"

namespace {

// A missing file reads as empty, which lets callers poll for files not written yet. Copying the
// stream to its end also suits /proc files, whose reported size is 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The search moves on by the
// length of 'what', which must therefore not be empty.
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Tests the condition before the clock, so it runs at least once even with a timeout of 0.
template <class F>
bool waitFor(int timeout_ms, F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeout_ms));
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A free TCP and UDP port on 'address'.
int freePort(const std::string& address) { return freePortOn(address.c_str(), true); }

}  // namespace

MasterHarness::MasterHarness(const std::string& binary, const std::string& standins)
    : binary_(binary), standins_(standins) {
  char tmpl[] = "/tmp/master_it_XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  // The umask can take bits away from the mode given to mkdir, and mkdtemp makes its folder
  // private to the owner; the chmod calls below set the exact modes.
  for (const char* sub : {"log", "spool", "comm", "rec", "mail"}) mkdir((dir_ + "/" + sub).c_str(), 0755);
  chmod((dir_ + "/comm").c_str(), 0777);
  chmod(dir_.c_str(), 0755);
  // A loopback address of this test's own, so that parallel tests do not
  // share ports (the well-known ones included): the low 15 bits of the
  // process id, all of it under the usual pid_max of 32768, each address
  // distinct. The last part is odd, so a test can name an address of its
  // range with an even last part where no master listens.
  unsigned p = static_cast<unsigned>(getpid());
  // For process id 12345 the parts are 12345 >> 7 = 96 and (57 << 1) | 1 = 115, giving
  // 127.91.96.115. Process id 45113, which is 32768 higher, would give the same address.
  address_ = "127.91." + std::to_string((p >> 7) & 255) + "." + std::to_string(((p & 127) << 1) | 1);
  port_ = freePort(address_);
}

MasterHarness::~MasterHarness() {
  if (pid_ > 0) {
    // Not reaped yet, so its process group is still the master's own.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Reaps the child, so that no zombie stays behind in the test process.
    waitpid(pid_, nullptr, 0);
  }
  // A detached master and the daemons of a killed master are found by
  // their environment. A master killed as it forks may leave one more
  // child: look again until none is left.
  for (int pass = 0; pass < 10; ++pass) {
    std::vector<pid_t> left = processes();
    if (left.empty()) break;
    for (pid_t p : left) ::kill(p, SIGKILL);
    // A killed process takes a moment to go; waiting here keeps the next pass from finding the
    // same ones again.
    waitFor(1000, [&] {
      return std::none_of(left.begin(), left.end(), [](pid_t p) { return alive(p); });
    });
  }
  // Stand-ins the master left behind must not outlive the test.
  DIR* d = opendir((dir_ + "/rec").c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 7 && n.compare(n.size() - 7, 7, ".starts") == 0) {
        for (const std::string& l : readLines(dir_ + "/rec/" + n)) {
          pid_t p = atoi(l.c_str());
          if (p > 0 && alive(p)) ::kill(p, SIGKILL);
        }
      }
    }
    closedir(d);
  }
  // Setting MORV_KEEP_TEST_DIR, to any value, keeps the folder for a look after a failure.
  if (!dir_.empty() && getenv("MORV_KEEP_TEST_DIR") == nullptr) std::system(("rm -rf " + dir_).c_str());
}

void MasterHarness::configure(const std::string& n1, const std::string& globals, const std::string& stanzas) {
  std::ofstream admin(dir_ + "/Morv_admin");
  // With stanzas set by setMachineStanzas(), both the harness's "n1" stanza and the 'n1' argument
  // are left out.
  if (machine_stanzas_.empty()) {
    admin << "n1: type = machine\n   address = " << address_ << "\n" << n1 << "\n" << stanzas;
  } else {
    admin << machine_stanzas_ << stanzas;
  }
  admin.close();
  // The harness's statements, then the test's: a keyword the test gives
  // replaces the harness's (the reader refuses a keyword given twice).
  std::vector<std::pair<std::string, std::string>> kv = {
      {"ADMIN_FILE", "Morv_admin"},
      {"BIN", standins_},
      {"LOG", dir_ + "/log"},
      {"SPOOL", dir_ + "/spool"},
      {"COMM", dir_ + "/comm"},
      {"MASTER", binary_},
      {"MAIL", standins_ + "/standin_mailer"},
      {"CM_LOG", dir_ + "/rec/Morv_CM.log"},
      {"SCHEDD_LOG", dir_ + "/rec/Morv_schedd.log"},
      {"STARTD_LOG", dir_ + "/rec/Morv_startd.log"},
      {"RESOURCE_MGR_LOG", dir_ + "/rec/Morv_resource_mgr.log"},
      {"MASTER_STREAM_PORT", std::to_string(port_)},
      {"MASTER_DGRAM_PORT", std::to_string(port_)},
      {"MASTER_DEBUG", "D_DAEMON"},
      {"MAX_MASTER_LOG", "0"},
      {"RESOURCE_MGR_LIST", "n1"},
      {"CENTRAL_MANAGER_LIST", "n1"},
      {"MORV_ADMIN", "alice bob"},
      {"SCHEDULER_VERSION_FILE", dir_ + "/scheduler.vrmf"},
      {"RESOURCE_MGR_VERSION_FILE", dir_ + "/resmgr.vrmf"},
  };
  // The report's port check looks only at the ports a test sets.
  for (const char* k : {"STARTD_STREAM_PORT", "NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT", "SCHEDD_STREAM_PORT",
                        "SCHEDD_STATUS_PORT", "RESOURCE_MGR_STREAM_PORT", "REGION_MGR_STREAM_PORT"})
    kv.push_back({k, "0"});
  std::istringstream lines(globals);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first '=', so a value may hold more of them: "A = b=c" gives key "A" and value
    // "b=c". Lines without one are dropped. Spaces before the key are kept, so an indented keyword
    // does not match a harness entry.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    auto it = std::find_if(kv.begin(), kv.end(), [&](const std::pair<std::string, std::string>& p) { return p.first == key; });
    if (it != kv.end()) {
      it->second = value;
    } else {
      kv.push_back({key, value});
    }
  }
  std::ofstream cfg(dir_ + "/Morv_config");
  for (const auto& p : kv) cfg << p.first << " = " << p.second << "\n";
  cfg.close();
  struct passwd* me = getpwuid(getuid());
  // The product user set by the test comes first, then the name of the current user, and "root"
  // when the user id has no passwd entry.
  std::string user = !product_user_.empty() ? product_user_ : me != nullptr ? me->pw_name : "root";
  std::ofstream(dir_ + "/Morv.cfg") << "MorvDB = none\nMorvConfig = " << dir_ << "/Morv_config\nMorvUserid = " << user
                                    << "\n";
}

bool MasterHarness::start(const std::vector<std::string>& args) {
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // A group of its own lets the destructor kill the master and its children together without
    // hitting the test process.
    setpgid(0, 0);
    // Appending keeps the output of earlier starts, so terminal() returns that of all starts of
    // this harness.
    int out = open((dir_ + "/terminal").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    setenv("MORV_MASTER_CONFIG", (dir_ + "/Morv.cfg").c_str(), 1);
    // Children inherit this variable; processes() recognises the harness's processes by it.
    setenv("MORV_STANDIN_DIR", (dir_ + "/rec").c_str(), 1);
    setenv("MORV_MAIL_SPOOL", (dir_ + "/mail").c_str(), 1);
    if (machine_.empty()) {
      // Clears a value inherited from the test's own environment, so that the master is really not
      // told its machine.
      unsetenv("MORV_MACHINE");
    } else {
      setenv("MORV_MACHINE", machine_.c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(binary_.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary_.c_str(), argv.data());
    // Reached only when execv fails. start() has already returned true in the parent, so the
    // failure shows as status 127 from waitExit(). _exit avoids running the test's exit handlers
    // in the child.
    _exit(127);
  }
  setpgid(pid_, pid_);  // either side may win; both ask the same
  return true;
}

void MasterHarness::signal(int sig) {
  // The check matters: pid_ is -1 when nothing runs, and kill with -1 would signal every process
  // the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

int MasterHarness::waitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // With WNOHANG the call returns 0 while the child still runs, so only a reaped child ends the
  // wait.
  bool done = waitFor(timeout_ms, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!done) return -1;
  // Once reaped, the number may go to another process; forgetting it keeps signal() and the
  // destructor from hitting that one. A further waitExit() returns -1.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -2;
}

std::string MasterHarness::log() const { return readFile(dir_ + "/log/MasterLog"); }
int MasterHarness::logCount(const std::string& text) const { return countOf(log(), text); }
bool MasterHarness::waitLog(const std::string& text, int n, int timeout_ms) const {
  return waitFor(timeout_ms, [&] { return logCount(text) >= n; });
}
std::string MasterHarness::terminal() const { return readFile(dir_ + "/terminal"); }

std::vector<pid_t> MasterHarness::starts(const std::string& daemon) const {
  std::vector<pid_t> out;
  for (const std::string& l : readLines(dir_ + "/rec/" + daemon + ".starts")) out.push_back(atoi(l.c_str()));
  return out;
}

bool MasterHarness::waitStarts(const std::string& daemon, size_t n, int timeout_ms) const {
  return waitFor(timeout_ms, [&] { return starts(daemon).size() >= n; });
}

std::vector<std::string> MasterHarness::args(const std::string& daemon, pid_t pid) const {
  std::string path = dir_ + "/rec/" + daemon + "." + std::to_string(pid) + ".args";
  waitFor(10000, [&] { return access(path.c_str(), F_OK) == 0; });
  return readLines(path);
}

std::vector<std::string> MasterHarness::env(const std::string& daemon, pid_t pid) const {
  std::string path = dir_ + "/rec/" + daemon + "." + std::to_string(pid) + ".env";
  waitFor(10000, [&] { return access(path.c_str(), F_OK) == 0; });
  return readLines(path);
}

std::vector<std::string> MasterHarness::signals(const std::string& daemon) const {
  return readLines(dir_ + "/rec/" + daemon + ".signals");
}

bool MasterHarness::waitSignal(const std::string& daemon, pid_t pid, const std::string& sig, int timeout_ms) const {
  // The whole line must match, and the name has no SIG prefix: "1234 TERM" for a SIGTERM.
  std::string want = std::to_string(pid) + " " + sig;
  return waitFor(timeout_ms, [&] {
    std::vector<std::string> s = signals(daemon);
    return std::find(s.begin(), s.end(), want) != s.end();
  });
}

void MasterHarness::setDo(const std::string& daemon, const std::vector<std::string>& lines) {
  std::ofstream out(dir_ + "/rec/" + daemon + ".do");
  for (const std::string& l : lines) out << l << "\n";
}

std::vector<std::string> MasterHarness::mails() const {
  std::vector<std::string> names;
  DIR* d = opendir((dir_ + "/mail").c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Names with ".tmp" are left out, so a mail still under such a name is not counted.
      if (n.compare(0, 5, "mail.") == 0 && n.find(".tmp") == std::string::npos) names.push_back(n);
    }
    closedir(d);
  }
  // mail.<microseconds>.<pid>: the same length for years, so text order
  // is time order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(readFile(dir_ + "/mail/" + n));
  return out;
}

bool MasterHarness::waitMails(size_t n, int timeout_ms) const {
  return waitFor(timeout_ms, [&] { return mails().size() >= n; });
}

bool MasterHarness::alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string status = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain them, so the state is looked up
  // after the last one: in "42 (a) b) Z 1" it is Z, a zombie. A stat file that cannot be read
  // counts as alive.
  size_t close_paren = status.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= status.size() || status[close_paren + 2] != 'Z';
}

std::vector<pid_t> MasterHarness::processes() const {
  std::vector<pid_t> out;
  // Without a folder the mark would be just "/rec" and name no harness of its own.
  if (dir_.empty()) return out;
  const std::string mark = "MORV_STANDIN_DIR=" + dir_ + "/rec";
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    // Entries that are not process numbers, such as "self", give 0 and are skipped.
    pid_t p = atoi(e->d_name);
    if (p <= 0 || p == getpid()) continue;
    std::string env = readFile("/proc/" + std::to_string(p) + "/environ");
    bool ours = false;
    for (size_t at = 0; at < env.size() && !ours;) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // Entries are separated by NUL bytes and compared whole, so a longer path that begins with
      // this folder's does not match. An environment that cannot be read is empty and matches
      // nothing.
      ours = env.compare(at, end - at, mark) == 0;
      at = end + 1;
    }
    if (ours && alive(p)) out.push_back(p);
  }
  closedir(d);
  return out;
}
