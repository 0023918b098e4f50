/*
 * Builds a private network by running the ip program once per step, and runs test code inside it.
 * The constructor makes two namespaces and joins them with veth pairs, stops at the first step
 * that fails and leaves the reason in missing_. Callers check available() before they use the
 * names or addresses.
 */
#include "testing/regmgr/netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

const char* const kIp[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};

std::string ipProgram() {
  for (const char* p : kIp)
    if (access(p, X_OK) == 0) return p;
  return std::string();
}

}  // namespace

bool NetnsLab::ip(const std::vector<std::string>& args) {
  std::string prog = ipProgram();
  if (prog.empty()) return false;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

NetnsLab::NetnsLab(int pairs) : pairs_(pairs) {
  if (geteuid() != 0) {
    missing_ = "not root";
    return;
  }
  if (ipProgram().empty()) {
    missing_ = "no ip program";
    return;
  }
  // Names and subnet derive from the pid, so a process can hold one lab at a time. Pid 123456
  // gives id 23456, base_ 206, namespace rgd23456 and, for pair 0, interface vd23456_0. The modulo
  // keeps interface names within Linux's 15 characters.
  int id = static_cast<int>(getpid() % 100000);
  base_ = 200 + id % 50;
  d_ = "rgd" + std::to_string(id);
  s_ = "rgs" + std::to_string(id);
  bool ok = ip({"netns", "add", d_}) && ip({"netns", "add", s_}) &&
            ip({"-n", d_, "link", "set", "lo", "up"}) && ip({"-n", s_, "link", "set", "lo", "up"});
  for (int i = 0; ok && i < pairs; ++i) {
    std::string a = "vd" + std::to_string(id) + "_" + std::to_string(i);
    std::string b = "vs" + std::to_string(id) + "_" + std::to_string(i);
    ok = ip({"link", "add", a, "netns", d_, "type", "veth", "peer", "name", b, "netns", s_}) &&
         ip({"-n", d_, "addr", "add", daemonAddress(i) + "/24", "dev", a}) &&
         ip({"-n", s_, "addr", "add", startdAddress(i) + "/24", "dev", b}) &&
         ip({"-n", d_, "link", "set", a, "up"}) && ip({"-n", s_, "link", "set", b, "up"});
  }
  if (!ok) missing_ = "the namespaces could not be made";
}

NetnsLab::~NetnsLab() {
  // An empty d_ means the constructor returned before making anything. After a half-finished build
  // both deletions still run and their results are ignored.
  if (d_.empty()) return;
  ip({"netns", "del", s_});  // takes the veth pairs with it
  ip({"netns", "del", d_});
}

std::string NetnsLab::daemonAddress(int pair) const {
  return "10." + std::to_string(base_) + "." + std::to_string(pair + 1) + ".1";
}

std::string NetnsLab::startdAddress(int pair) const {
  return "10." + std::to_string(base_) + "." + std::to_string(pair + 1) + ".2";
}

bool NetnsLab::link(int pair, bool up) {
  int id = static_cast<int>(getpid() % 100000);
  std::string b = "vs" + std::to_string(id) + "_" + std::to_string(pair);
  return ip({"-n", s_, "link", "set", b, up ? "up" : "down"});
}

bool NetnsLab::enter(const std::string& ns) {
  int fd = open(path(ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// setns with CLONE_NEWNET moves just the calling thread, so f gets a thread of its own and the
// caller's namespace stays as it was. False means f did not run.
bool NetnsLab::runIn(const std::string& ns, const std::function<void()>& f) {
  bool ok = false;
  std::thread t([&] {
    ok = enter(ns);
    if (ok) f();
  });
  t.join();
  return ok;
}
