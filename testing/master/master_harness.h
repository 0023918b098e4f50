// Runs the real master for a test: a private folder with the configuration
// files, the log, spool and communication folders, the stand-ins' record
// folder and the mail spool; the master started as a child process on a
// loopback address of its own and a free port; its log, the stand-ins'
// records and the mails read back; signals; its exit status.
// Not thread-safe: one test thread drives it.
#ifndef MORV_TESTING_MASTER_MASTER_HARNESS_H
#define MORV_TESTING_MASTER_MASTER_HARNESS_H

#include <sys/types.h>

#include <string>
#include <vector>

class MasterHarness {
 public:
  // 'binary' is Morv_master, 'standins' the folder of the stand-ins.
  MasterHarness(const std::string& binary, const std::string& standins);
  ~MasterHarness();
  MasterHarness(const MasterHarness&) = delete;
  MasterHarness& operator=(const MasterHarness&) = delete;

  // Writes the configuration: the machine "n1" on address() with the
  // stanza lines 'n1' ("   schedd_runs_here = true\n"), the harness's
  // globals (folders, the stand-ins as every daemon program, the stand-in
  // mailer, the master's ports, RESOURCE_MGR_LIST and CENTRAL_MANAGER_LIST
  // naming "n1", MORV_ADMIN = "alice bob"), then 'globals' (later
  // statements of a keyword win), then 'stanzas'.
  void configure(const std::string& n1, const std::string& globals = std::string(),
                 const std::string& stanzas = std::string());

  // The product user written into Morv.cfg by configure() (default: the
  // user running the test) and the machine the master is told it runs for
  // (MORV_MACHINE, default "n1"; empty: not told).
  void setProductUser(const std::string& user) { product_user_ = user; }
  void setMachine(const std::string& machine) { machine_ = machine; }
  // Several masters of one cluster: this master's address and ports, and
  // the machine stanzas written in place of the harness's own "n1".
  void setAddress(const std::string& address, int port) {
    address_ = address;
    port_ = port;
  }
  void setMachineStanzas(const std::string& stanzas) { machine_stanzas_ = stanzas; }

  // Starts the master with 'args' (for example {"-f"}) as the leader of a
  // process group of its own; its standard output and error go to
  // terminal(). False when it cannot be started. The destructor kills the
  // master and everything it left running, so a test that ends with the
  // master killed (SIGKILL leaves its daemons running) leaves no daemon
  // holding ports behind.
  bool start(const std::vector<std::string>& args);
  void signal(int sig);
  // Waits for the started process to end: its exit status, -1 at the
  // deadline, -2 when it died of a signal.
  int waitExit(int timeout_ms);
  pid_t pid() const { return pid_; }

  std::string log() const;
  int logCount(const std::string& text) const;
  bool waitLog(const std::string& text, int n, int timeout_ms) const;
  std::string terminal() const;

  // Stand-in records (testing/master/standin_daemon.cc).
  std::vector<pid_t> starts(const std::string& daemon) const;
  bool waitStarts(const std::string& daemon, size_t n, int timeout_ms) const;
  std::vector<std::string> args(const std::string& daemon, pid_t pid) const;
  std::vector<std::string> env(const std::string& daemon, pid_t pid) const;
  // "<pid> <signal>" lines.
  std::vector<std::string> signals(const std::string& daemon) const;
  bool waitSignal(const std::string& daemon, pid_t pid, const std::string& sig, int timeout_ms) const;
  // What the next starts of 'daemon' do, one line per start.
  void setDo(const std::string& daemon, const std::vector<std::string>& lines);
  // Mails sent so far, oldest first, each as the stand-in mailer wrote it.
  std::vector<std::string> mails() const;
  bool waitMails(size_t n, int timeout_ms) const;

  // Whether 'pid' is a live process that is not a zombie.
  static bool alive(pid_t pid);
  // The live processes started from this harness, directly or not: the master
  // (in the foreground or detached), the daemons it started and theirs;
  // found by the stand-ins' record folder in their environment.
  std::vector<pid_t> processes() const;

  const std::string& dir() const { return dir_; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  const std::string& standins() const { return standins_; }

 private:
  std::string binary_;
  std::string standins_;
  std::string dir_;
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string product_user_;
  std::string machine_ = "n1";
  std::string machine_stanzas_;  // empty: the harness's "n1"
};

#endif  // MORV_TESTING_MASTER_MASTER_HARNESS_H
