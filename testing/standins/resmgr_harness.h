// Runs the real resource manager for a test: a private directory with the
// configuration files, the log, spool and communication directories; the
// daemon started in the foreground as a child process on a free loopback
// port; its log and RAS log read back; signals; its exit status.
// Every simulated host is a machine stanza with a loopback address of its
// own; the resource manager's machine is "rm1" on 127.0.0.1.
// Not thread-safe: one test thread drives it.
#ifndef MORV_TESTING_STANDINS_RESMGR_HARNESS_H
#define MORV_TESTING_STANDINS_RESMGR_HARNESS_H

#include <sys/types.h>

#include <string>
#include <vector>

class ResmgrHarness {
 public:
  struct Host {
    std::string name;
    std::string address;
    std::string extra;  // further stanza lines ("   region = east\n")
  };

  // 'binary' is the path of Morv_resource_mgr.
  explicit ResmgrHarness(const std::string& binary);
  ~ResmgrHarness();
  ResmgrHarness(const ResmgrHarness&) = delete;
  ResmgrHarness& operator=(const ResmgrHarness&) = delete;

  // Writes the configuration: rm1 plus 'hosts', the global statements
  // 'globals' (one "KEYWORD = value" per line) after the harness's own
  // (directories, ports, RESOURCE_MGR_LIST = rm1, MORV_ADMIN = the user
  // running the test), and 'stanzas' (region stanzas and the like).
  void configure(const std::vector<Host>& hosts, const std::string& globals = std::string(),
                 const std::string& stanzas = std::string());
  // Statements added to rm1's own stanza by the next configure ("   region
  // = east\n" puts the resource manager's machine in a region).
  std::string own_stanza;

  // Starts the daemon in the foreground ("-f"), or detached: then the
  // process started is the one that waits for the daemon to serve, and
  // waitExit() gives its status. False when it cannot be started.
  bool start(bool foreground = true);
  // The process id of the daemon that owns the Unix-domain socket (its
  // peer credentials), or -1.
  pid_t daemonPidFromSocket() const;
  // Sends 'sig' to the daemon.
  void signal(int sig);
  // Waits for the daemon to end; its exit status, -1 at the deadline, -2
  // when it died of a signal.
  int waitExit(int timeout_ms);
  bool running() const { return pid_ > 0; }

  // The log so far, and waits for 'text' to appear at least 'n' times.
  std::string log() const;
  int logCount(const std::string& text) const;
  bool waitLog(const std::string& text, int n, int timeout_ms) const;
  // The RAS log so far.
  std::string ras() const;
  int rasCount(const std::string& id) const;
  bool waitRas(const std::string& id, int n, int timeout_ms) const;

  int port() const { return port_; }
  int masterPort() const { return master_port_; }
  void setMasterPort(int p) { master_port_ = p; }
  const std::string& dir() const { return dir_; }
  std::string spool() const { return dir_ + "/spool"; }
  std::string unixPath() const { return dir_ + "/comm/resource_mgr_stream"; }
  static std::string userName();

 private:
  std::string binary_;
  std::string dir_;
  int port_ = 0;
  int master_port_ = 0;
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound, read and released).
int freeLoopbackPort();
// A loopback address "127.<second>.x.y" that no other process has: x.y
// hold the low 15 bits of the process id (all of it under the usual
// pid_max of 32768). A peer that must listen on a well-known port gets one,
// so that other test runs on the machine do not hold that port there.
std::string processLoopbackAddress(int second);
// Waits until 'cond' holds, polling; false at the deadline.
template <class F>
bool waitFor(F cond, int timeout_ms);

#include <chrono>
#include <thread>

#include "testing/eventually.h"

template <class F>
bool waitFor(F cond, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(timeout_ms));
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

#endif  // MORV_TESTING_STANDINS_RESMGR_HARNESS_H
