// Node power control through the remote power program: the admission
// table and reason texts, the version probe, the argument vectors of the
// suspend, wake and state commands, running the program and reading what
// it prints per node.
//
// The program is exec'd from an absolute path with an argument vector
// (never a shell); its standard error is captured with its standard output
// except for the version probe. A node list longer than one argument may
// hold is split over several runs. Each run is judged alone: exit status 0
// means every node of the run is done; a failed run whose output names its
// nodes fails the nodes whose line holds "Error" and the nodes it does not
// name; a failed run whose output cannot be split fails all its nodes
// (they go back to their old states).
//
// Thread-safety: PowerControl is immutable after construction except for
// its settings, which set() replaces under its own mutex; runs may overlap.
#ifndef MORV_RESMGR_POWER_CONTROL_H
#define MORV_RESMGR_POWER_CONTROL_H

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

enum PowerOperation { POWER_SUSPEND = 0, POWER_WAKE = 1 };

// Reason code of the admission table for 'op' on a node in power state
// 'state' (0: allowed).
int checkNodeState(int op, int state);
// The reason text of 'code'; codes outside 1..10 give "in the unknown state".
std::string getReason(int code);
// The short names (text before the first dot) joined by commas.
std::string stripNodeName(const std::vector<std::string>& nodes);
// Major, minor and patch read from the version line the program prints for
// "-v" (its second blank-separated word); all 0 when it does not parse.
struct PowerVersion {
  int major = 0, minor = 0, patch = 0;
};
PowerVersion parsePowerVersion(const std::string& first_line);
// Whether 'v' is above 2.7.0.
bool powerVersionUsable(const PowerVersion& v);
// One entry per "node: text" line (blanks around both removed), keyed by
// the name as printed.
void parseCmdResult(const std::string& output, std::map<std::string, std::string>& result);

// Whether the toolkit daemon "ktopod" runs: 1 when the command line of some
// process under 'proc_root' (a proc file system) holds that name in any
// letter case and does not hold "grep", else 0. The process table is read
// directly; no listing program is run.
int check_ktopod(const std::string& proc_root = "/proc");

// Runs a program: argv[0] is its absolute path. Replaceable for tests.
class PowerCommandRunner {
 public:
  virtual ~PowerCommandRunner() {}
  // Everything the program wrote to its standard output (and standard
  // error when 'with_stderr') goes to 'output'. Returns the exit status,
  // or -1 when it could not be started or was killed at 'timeout_s'.
  virtual int run(const std::vector<std::string>& argv, bool with_stderr, int timeout_s, std::string& output) = 0;
};

// The runner of the daemon: fork and exec, a pipe for the output, the
// child in a process group of its own (killed with it at the deadline).
// The child closes every inherited descriptor; when the daemon's real user
// is root and its effective user is not, the child alone becomes root
// again before the exec.
class ForkPowerCommandRunner : public PowerCommandRunner {
 public:
  int run(const std::vector<std::string>& argv, bool with_stderr, int timeout_s, std::string& output) override;
};

struct PowerControlSettings {
  std::string program = "/opt/ktopo/bin/rpower";  // absolute path
  std::string power_action;                       // "shutdown" adds -o, "reset" -r
  int wait_seconds = 120;                         // the program's -w value
  int timeout_seconds = 300;                      // a run is killed after this long
  size_t max_list_length = 131071;                // one argument's limit, without its NUL
};

// What one suspend or wake over a node list came to. Every requested node
// is in exactly one of done, failed and restored.
struct PowerChangeOutcome {
  std::vector<std::string> done;
  std::map<std::string, std::string> failed;  // node -> the program's text
  std::vector<std::string> restored;          // their run failed as a whole
  std::string run_output;                      // output of such a run
};

class PowerControl {
 public:
  // 'runner' stays the caller's and must outlive the object.
  PowerControl(PowerCommandRunner* runner, const PowerControlSettings& settings);

  void set(const PowerControlSettings& settings);
  PowerControlSettings settings() const;

  // Version probe: 1 when the program exits 0 and reports a version
  // above 2.7.0, else 0.
  int check_rpower();

  // The argument vectors for 'op' (suspend, wake, or the state query when
  // 'state_query') over 'nodes' (full names): one per run, each comma list
  // within max_list_length. A name beginning with "-" or holding a comma or
  // a blank is left out (logged).
  std::vector<std::vector<std::string>> composeCmdStr(int op, const std::vector<std::string>& nodes,
                                                      bool state_query = false);

  // Suspends or wakes 'nodes' (full names; the program sees short names).
  PowerChangeOutcome ChangePowerState(int op, const std::vector<std::string>& nodes);
  // Reads the power state text of 'nodes' into 'states' (full names). 0, or
  // -1 when some run failed without per-node output ('why' holds it).
  int GetPowerState(const std::vector<std::string>& nodes, std::map<std::string, std::string>& states,
                    std::string& why);

 private:
  // The requested full name of what the program printed (a short or full
  // name of one of 'nodes'); the printed name when it is none of them.
  static std::string fullName(const std::string& printed, const std::map<std::string, std::string>& by_short);

  PowerCommandRunner* runner_;
  mutable std::mutex mu_;  // guards settings_
  PowerControlSettings settings_;
};

#endif  // MORV_RESMGR_POWER_CONTROL_H
