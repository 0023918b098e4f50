// Stand-ins around the real region manager in tests: the managers it sends
// to (a resource manager, a central manager, a local master and the
// startds' listeners), a startd that reports to it and sends heartbeat
// datagrams, and the harness that writes the configuration and runs the
// daemon. Every simulated host has a loopback address of its own; the
// region manager is "rg1" on 127.0.0.2 in region "east", the resource
// manager "rm1" on 127.0.0.10 (also the central manager), a second
// resource manager candidate "rm2" on 127.0.0.11.
// Not thread-safe unless said: one test thread drives them.
#ifndef MORV_TESTING_REGMGR_REGMGR_STANDINS_H
#define MORV_TESTING_REGMGR_REGMGR_STANDINS_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A listening manager: records every request (transaction number, word
// and the request's body bytes as text where it carries a datum, the node
// of a 257, the region of a 266) and answers the requests that are
// answered: 208 with ack208 (default 1), 206 with 1, 249 with hasData 0
// and the S3 state (default 0), 266 with the power states set (default
// none), 190, 50 and 264 with 1. Thread-safe.
class StandInManager {
 public:
  struct Arrival {
    int number = 0;
    unsigned word = 0;
    std::string body;     // the datum of 206 and 228; the pairs of 190 ("a>b;")
    long long at_ms = 0;  // steady clock, ms
  };

  StandInManager(const std::string& address, int port);
  ~StandInManager();
  StandInManager(const StandInManager&) = delete;
  StandInManager& operator=(const StandInManager&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  void setAck208(int v);
  void setS3(int state);
  void setPowerStates(const std::vector<std::pair<std::string, int> >& states);
  std::vector<Arrival> arrivals();
  int count(int number);
  std::vector<int> numbers();
  bool waitCount(int number, int n, int timeout_ms);
  bool waitUntil(const std::function<bool(const std::vector<Arrival>&)>& cond, int timeout_ms);

 private:
  void run();
  void serve(int c);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;  // guards arrivals_, ack208_, s3_ and power_states_
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  int ack208_ = 1;
  int s3_ = 0;
  std::vector<std::pair<std::string, int> > power_states_;
  std::thread thread_;
};

// A startd of the region: reports and heartbeats from its own address.
struct StandInStartd {
  std::string name;
  std::string address;  // loopback address of the host
  int regmgr_port = 0;
  // Interfaces: (address, netmask); the host's address by default.
  std::vector<std::pair<std::string, std::string> > interfaces;
  // Connects from a privileged port, as a daemon running as root does;
  // false plays any local program of the host.
  bool privileged = true;
  // The protocol version in the requests' header.
  int version = -1;  // -1: this build's

  // 20 with a group instance and the machine, with its adapter list
  // unless 'adapters' is false (a periodic update that carries none).
  bool startdInfo(const std::string& state = "Idle", bool adapters = true) const;
  // 120 with the machine and its adapter list.
  bool sendAllAdapters() const;
  // The address the region manager is reached at (127.0.0.2 by default).
  std::string regmgr_address = "127.0.0.2";
  bool startdShutdown() const;
  bool removeMonitoring() const;
  // 193 naming 'resd' (as the local master sends it).
  bool resdNotify(const std::string& resd) const;
  // 263 naming 'names'.
  bool verifyNeeded(const std::vector<std::string>& names) const;
  // 257: 'node' works again.
  bool powerMode(const std::string& node) const;
  // 264 or 50 naming 'names', as the resource manager sends it: the
  // answer's int, or -100 when none came (50 has none).
  int namesFromResd(int number, const std::vector<std::string>& names) const;
  // 249: the answer's first int, or -100.
  int coefficients() const;
  // One datagram from 'from' to the region manager's heartbeat port.
  static bool datagram(const std::string& from, const std::string& to, int port, const std::string& bytes);
};

// Runs the real region manager in a private directory.
class RegmgrHarness {
 public:
  struct Host {
    std::string name, address;
    std::string region = "east";  // "west" has rm2 as its manager
  };
  explicit RegmgrHarness(const std::string& binary);
  ~RegmgrHarness();
  RegmgrHarness(const RegmgrHarness&) = delete;
  RegmgrHarness& operator=(const RegmgrHarness&) = delete;

  // rg1, rm1, rm2 and 'startds' (those of region east in group "eastgroup"),
  // the region's heartbeat settings, extra global lines.
  void configure(const std::vector<Host>& startds, int hb_interval, int hb_retries,
                 const std::string& globals = std::string());
  bool start();
  void signal(int sig);
  int waitExit(int timeout_ms);
  std::string log() const;
  int logCount(const std::string& text) const;
  bool waitLog(const std::string& text, int n, int timeout_ms) const;
  // Mails the stand-in mailer has written.
  std::vector<std::string> mails() const;

  int port() const { return port_; }
  // A startd of host 'name' at 'address' that reports to this daemon.
  StandInStartd startd(const std::string& name, const std::string& address) const;
  int resdPort() const { return resd_port_; }
  int masterPort() const { return master_port_; }
  int cmPort() const { return cm_port_; }
  int startdPort() const { return startd_port_; }
  int hbPort() const { return hb_port_; }
  void setHbPort(int p) { hb_port_ = p; }
  // The daemon's debug flags (before configure); the tests' default
  // traces the daemon, its transactions and its heartbeat work.
  void setDebugFlags(const std::string& f) { debug_ = f; }
  // The machine the daemon is told it runs for (MORV_MACHINE; empty, the
  // default: not told).
  void setMachine(const std::string& m) { machine_ = m; }
  // Starts the daemon inside the network namespace 'ns' (NetnsLab).
  void setNetns(const std::string& ns) { netns_ = ns; }
  const std::string& dir() const { return dir_; }

 private:
  std::string binary_, dir_;
  std::string debug_ = "D_DAEMON D_TRANSACTION D_REGMGR";
  std::string netns_;
  std::string machine_;
  int port_, resd_port_, master_port_, cm_port_, startd_port_, hb_port_;
  pid_t pid_ = -1;
};

// A free UDP port on 127.0.0.1.
int freeUdpPort();

#endif  // MORV_TESTING_REGMGR_REGMGR_STANDINS_H
