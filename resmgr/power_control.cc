// Node power control through the remote power program (see power_control.h).
#include "resmgr/power_control.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "lib/util/dprintf.h"

namespace {

// Strips blanks, tabs and carriage returns but keeps newlines, which parseCmdResult needs to find
// where the last line of a name begins. Text of blanks alone gives an empty string.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Without a dot, find gives npos and substr returns the whole name, so short names pass through
// unchanged.
std::string shortName(const std::string& n) { return n.substr(0, n.find('.')); }

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) s += " ";
    s += argv[i];
  }
  return s;
}

// A leading "-" would reach the program as an option, and a comma would turn one name into two in
// the node list.
bool usableNodeName(const std::string& n) {
  return !n.empty() && n[0] != '-' && n.find_first_of(", \t\n") == std::string::npos;
}

}  // namespace

// The result is an index into getReason's texts. Suspending a node in state 2 gives 2, "in the
// standby state (by policy)"; waking a node in state 1 gives 7, "in the working state". States 8
// to 64 refuse both operations. Each state is matched as a whole value, so a combination such as 3
// falls to the default, 6. An operation other than suspend or wake is not checked and gives 0.
int checkNodeState(int op, int state) {
  if (op != POWER_SUSPEND && op != POWER_WAKE) return 0;
  const bool suspend = op == POWER_SUSPEND;
  switch (state) {
    case 1: return suspend ? 0 : 7;
    case 2: return suspend ? 2 : 0;
    case 4: return suspend ? 3 : 0;
    case 8: return 4;
    case 16: return 5;
    case 32: return 8;
    case 64: return 10;
    default: return 6;
  }
}

std::string getReason(int code) {
  // The position in this table is the reason code, so the order must match what checkNodeState
  // returns. Codes 1 and 9 do not come from that function.
  static const char* const kText[] = {"in the unknown state",
                                      "has running jobs",
                                      "in the standby state (by policy)",
                                      "in the standby state (by command)",
                                      "in the pending state (working to standby)",
                                      "in the pending state (standby to working)",
                                      "in the unknown state",
                                      "in the working state",
                                      "in the error state (need to reboot)",
                                      "Morv_startd is down",
                                      "in the power off state"};
  if (code < 1 || code > 10) return kText[0];
  return kText[code];
}

std::string stripNodeName(const std::vector<std::string>& nodes) {
  std::string list;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) list += ",";
    list += shortName(nodes[i]);
  }
  return list;
}

PowerVersion parsePowerVersion(const std::string& first_line) {
  PowerVersion v;
  char word[100] = "";
  char second[100] = "";
  // The widths of 99 leave room for the NUL in the 100-byte buffers.
  if (sscanf(first_line.c_str(), "%99s %99s", word, second) != 2) return v;
  int a = 0, b = 0, c = 0;
  // Text after the numbers is ignored: "2.8.1-3" gives 2, 8, 1. A version of two numbers such as
  // "2.8" is accepted with patch 0. A line that fails to parse leaves 0.0.0, which
  // powerVersionUsable refuses.
  int n = sscanf(second, "%d.%d.%d", &a, &b, &c);
  if (n < 2) return v;  // "2" alone is no version
  if (n == 2) c = 0;
  v.major = a;
  v.minor = b;
  v.patch = c;
  return v;
}

bool powerVersionUsable(const PowerVersion& v) {
  if (v.major != 2) return v.major > 2;
  if (v.minor != 7) return v.minor > 7;
  return v.patch > 0;
}

// Walks the output from colon to colon. The name is what stands before the colon, the value runs
// to the end of that line, and the next search starts on the line after it. So "n1: Error:
// timeout" gives n1 the value "Error: timeout", as the second colon belongs to the value. Entries
// are added to what 'result' already holds, and a name printed twice keeps its last value.
void parseCmdResult(const std::string& output, std::map<std::string, std::string>& result) {
  size_t pos = 0;
  while (pos < output.size()) {
    size_t colon = output.find(':', pos);
    if (colon == std::string::npos) return;
    std::string name = trim(output.substr(pos, colon - pos));
    size_t end = output.find('\n', colon + 1);
    std::string value = trim(output.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1));
    pos = end == std::string::npos ? output.size() : end + 1;
    // A name may follow other text on its line only when the line held no
    // colon before; the last word before the colon is the node.
    size_t nl = name.find_last_of('\n');
    // Lines without a colon end up in front of the next name: "starting\nn1: on" first gives
    // "starting\nn1", which is cut to "n1" here.
    if (nl != std::string::npos) name = trim(name.substr(nl + 1));
    if (name.empty()) continue;
    dprintfx(D_DAEMON, "[EA]: %s: %s\n", name.c_str(), value.c_str());
    result[name] = value;
  }
}

// ---------------------------------------------------------------------------
// Running the program.

int ForkPowerCommandRunner::run(const std::vector<std::string>& argv, bool with_stderr, int timeout_s,
                                std::string& output) {
  dprintfx(D_DAEMON, "%s: Enter\n", __PRETTY_FUNCTION__);
  output.clear();
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    output = "ERROR: the power program is not an absolute path.";
    return -1;
  }
  // Everything the child needs is prepared before the fork: between fork
  // and exec it may call only async-signal-safe functions.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  struct rlimit rl;
  // Bounds the child's closing loop: 1024 when the limit is unknown or infinite, and at most 65536
  // so that a huge limit does not delay the exec.
  int max_fd = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) max_fd = static_cast<int>(rl.rlim_cur);
  if (max_fd > 65536) max_fd = 65536;
  const bool regain_root = getuid() == 0 && geteuid() != 0;

  int fds[2];
  // Close-on-exec keeps the pipe out of programs that other threads start at the same time; a
  // write end held there would delay the end of file the parent waits for.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    dprintfx(D_ALWAYS, "ENERGY: ERROR: can't create pipe. %d\n", errno);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    output = "ERROR: fork error in ResMgrDaemon::ForkProcRunCmd.";
    dprintfx(D_ALWAYS, "ENERGY: ERROR: fork error.\n");
    dprintfx(D_ALWAYS, "ENERGY: %s rc = %d\n", __PRETTY_FUNCTION__, -1);
    return -1;
  }
  if (pid == 0) {
    // A group of its own lets the parent kill the program together with the helpers it started.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull >= 0 ? devnull : fds[1], 0);
    // The copies made by dup2 do not carry close-on-exec, so descriptors 0 to 2 survive the exec
    // while the pipe's original ends are closed.
    dup2(fds[1], 1);
    dup2(with_stderr || devnull < 0 ? fds[1] : devnull, 2);
    for (int fd = 3; fd < max_fd; ++fd) close(fd);
    // Without root the program is not run at all; the caller sees exit status 126.
    if (regain_root && seteuid(0) != 0) _exit(126);
    execv(args[0], args.data());
    // Reached only when execv fails; the caller gets 127. _exit skips exit handlers and does not
    // flush stdio buffers copied from the parent.
    _exit(127);
  }
  // The parent's write end must go, or read() would never report end of file.
  close(fds[1]);
  setpgid(pid, pid);  // either side may win; both ask the same
  // The steady clock keeps the deadline in place when the system time is changed. A timeout of 0
  // or less becomes 300 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s > 0 ? timeout_s : 300);
  bool timed_out = false;
  char buf[1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count() > 1000 ? 1000 : left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    // One byte stays free for the NUL that the log line needs, so a read takes at most 1023 bytes.
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf[n] = '\0';
    dprintfx(D_DAEMON, "parent: %s\n", buf);
    output.append(buf, static_cast<size_t>(n));
  }
  if (timed_out) {
    dprintfx(D_ALWAYS, "ENERGY: ERROR: %s did not end within %d seconds; it is killed.\n", argv[0].c_str(),
             timeout_s);
    // The negative pid addresses the whole process group; the second call reaches the child itself
    // even if the group was not set up.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  close(fds[0]);
  int status = 0;
  // Collects the child also after a kill, so that no zombie is left; an interrupting signal only
  // repeats the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  dprintfx(D_DAEMON, "ENERGY: kTopo pid = %u, status = %d.\n", static_cast<unsigned>(pid), status);
  // Only a normal exit gives its own status, such as 3 for exit(3); a timeout or death by a signal
  // gives -1.
  int rc = timed_out ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  dprintfx(D_DAEMON, "ENERGY: %s rc = %d\n", __PRETTY_FUNCTION__, rc);
  return rc;
}

// ---------------------------------------------------------------------------
// PowerControl.

PowerControl::PowerControl(PowerCommandRunner* runner, const PowerControlSettings& settings)
    : runner_(runner), settings_(settings) {}

void PowerControl::set(const PowerControlSettings& settings) {
  std::lock_guard<std::mutex> g(mu_);
  settings_ = settings;
}

// Hands out a copy, so callers can run the program for minutes without holding mu_ and set() is
// not blocked meanwhile.
PowerControlSettings PowerControl::settings() const {
  std::lock_guard<std::mutex> g(mu_);
  return settings_;
}

namespace {

// The text of a process's command-line file, or what could be read of it: a
// process that ends while it is read gives what was read before (a read of
// an ended process's file fails with ESRCH), and that is not an error.
std::string processCommandLine(const std::string& path) {
  std::string text;
  // The process may have ended since the directory was listed; the text is then empty and matches
  // nothing.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() >= 1 << 20) break;  // longer than any command line
  }
  close(fd);
  return text;
}

}  // namespace

int check_ktopod(const std::string& proc_root) {
  DIR* dir = opendir(proc_root.c_str());
  if (dir == nullptr) {
    dprintfx(D_ALWAYS, "%s: Cannot read %s: %s\n", __PRETTY_FUNCTION__, proc_root.c_str(), strerror(errno));
    return 0;
  }
  int count = 0;
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    // Process directories have names of digits only; entries such as "self" are passed over.
    if (*name == '\0' || strspn(name, "0123456789") != strlen(name)) continue;  // processes only
    std::string line = processCommandLine(proc_root + "/" + name + "/cmdline");
    // The arguments are NUL-separated; a listing shows them with blanks.
    for (char& c : line) c = c == '\0' ? ' ' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The line is in lower case by now, so "KTopoD" matches as well. A search for the name, like
    // "grep ktopod", must not count as the daemon.
    if (line.find("ktopod") != std::string::npos && line.find("grep") == std::string::npos) ++count;
  }
  closedir(dir);
  dprintfx(D_DAEMON, "%s: %d ktopod processes.\n", __PRETTY_FUNCTION__, count);
  return count >= 1 ? 1 : 0;
}

int PowerControl::check_rpower() {
  PowerControlSettings s = settings();
  std::string out;
  // Standard error is left out so that a warning there cannot take the place of the version line.
  int rc = runner_->run({s.program, "-v"}, false, s.timeout_seconds, out);
  std::string line = out.substr(0, out.find('\n')).substr(0, 99);
  PowerVersion v = parsePowerVersion(line);
  dprintfx(D_DAEMON, "%s: %s exit %d, version %d.%d.%d\n", __PRETTY_FUNCTION__, s.program.c_str(), rc, v.major,
           v.minor, v.patch);
  // A readable version does not make up for a failed exit; both conditions must hold.
  return rc == 0 && powerVersionUsable(v) ? 1 : 0;
}

std::vector<std::vector<std::string>> PowerControl::composeCmdStr(int op, const std::vector<std::string>& nodes,
                                                                  bool state_query) {
  PowerControlSettings s = settings();
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> tail;
  if (state_query) {
    tail = {"state", "-w", std::to_string(s.wait_seconds)};
  } else {
    if (op == POWER_SUSPEND) tail.push_back("suspend");
    if (op == POWER_WAKE) tail.push_back("wake");
    if (op == POWER_SUSPEND || op == POWER_WAKE) {
      tail.push_back("-w");
      tail.push_back(std::to_string(s.wait_seconds));
    }
    if (s.power_action == "shutdown") tail.push_back("-o");
    if (s.power_action == "reset") tail.push_back("-r");
  }
  std::string list;
  // Turns the collected names into one command of program, node list and options, in that order;
  // ChangePowerState relies on the list being at index 1. An empty list gives no command, so a
  // request without usable nodes runs nothing.
  auto flush = [&]() {
    if (list.empty()) return;
    std::vector<std::string> c = {s.program, list};
    c.insert(c.end(), tail.begin(), tail.end());
    if (!state_query) {
      dprintfx(D_DAEMON, op == POWER_SUSPEND ? "The nodes will enter S3: %s\n" : "The nodes will be resumed from S3: %s\n",
               list.c_str());
    }
    dprintfx(D_DAEMON, "Energy: command line is %s\n", joined(c).c_str());
    commands.push_back(c);
    list.clear();
  };
  for (const std::string& n : nodes) {
    if (!usableNodeName(n)) {
      dprintfx(D_ALWAYS, "Energy: the node name \"%s\" cannot be passed to the power program; left out.\n",
               n.c_str());
      continue;
    }
    std::string sn = shortName(n);
    // The 1 is the comma. With a limit of 8, "n01,n02" has 7 characters and adding "n03" would
    // make 11, so the list is flushed and "n03" starts the next one. A single name above the limit
    // still gets a run to itself.
    if (!list.empty() && list.size() + 1 + sn.size() > s.max_list_length) flush();
    if (!list.empty()) list += ",";
    list += sn;
  }
  flush();
  return commands;
}

std::string PowerControl::fullName(const std::string& printed, const std::map<std::string, std::string>& by_short) {
  auto it = by_short.find(shortName(printed));
  return it != by_short.end() ? it->second : printed;
}

// Runs the commands of composeCmdStr one after another and sorts the nodes of each by its result,
// so a failed run does not stop the later ones. by_short leads from the short names the program
// sees back to the names the caller gave.
PowerChangeOutcome PowerControl::ChangePowerState(int op, const std::vector<std::string>& nodes) {
  dprintfx(D_DAEMON, "%s: Enter(%d)\n", __PRETTY_FUNCTION__, op);
  PowerChangeOutcome outcome;
  PowerControlSettings s = settings();
  std::map<std::string, std::string> by_short;
  for (const std::string& n : nodes) by_short[shortName(n)] = n;
  for (const std::vector<std::string>& cmd : composeCmdStr(op, nodes)) {
    std::vector<std::string> run_nodes;
    size_t b = 0;
    const std::string& list = cmd[1];
    // Recovers the nodes of this run from its comma list: "c1,c2" gives "c1" from position 0, then
    // "c2" from position 3, where no further comma ends the loop.
    while (b <= list.size()) {
      size_t e = list.find(',', b);
      std::string sn = list.substr(b, e == std::string::npos ? std::string::npos : e - b);
      auto it = by_short.find(sn);
      if (it != by_short.end()) run_nodes.push_back(it->second);
      if (e == std::string::npos) break;
      b = e + 1;
    }
    std::string out;
    int rc = runner_->run(cmd, true, s.timeout_seconds, out);
    if (rc == 0) {
      outcome.done.insert(outcome.done.end(), run_nodes.begin(), run_nodes.end());
      continue;
    }
    // A failed run: split per node only when its first name is one of the
    // run's nodes.
    std::map<std::string, std::string> lines;
    size_t colon = out.find(':');
    bool split = false;
    if (colon != std::string::npos) {
      std::string first = trim(out.substr(0, colon));
      // by_short covers the nodes of all runs, so the name must also occur in this run's command
      // line. Output such as "ERROR: fork error" begins with no node name and is not split.
      split = by_short.count(shortName(first)) > 0 && joined(cmd).find(first) != std::string::npos;
    }
    if (!split) {
      outcome.restored.insert(outcome.restored.end(), run_nodes.begin(), run_nodes.end());
      if (!outcome.run_output.empty()) outcome.run_output += "\n";
      outcome.run_output += out;
      continue;
    }
    parseCmdResult(out, lines);
    std::map<std::string, std::string> full;
    // Printed names become the caller's full names, so that the lookup below can use run_nodes
    // directly.
    for (const auto& l : lines) full[fullName(l.first, by_short)] = l.second;
    for (const std::string& n : run_nodes) {
      auto it = full.find(n);
      if (it == full.end()) {
        // Silence in a failed run counts as failure, since nothing shows that the node changed
        // state.
        outcome.failed[n] = "no result from the power program";
      } else if (it->second.find("Error") != std::string::npos) {
        dprintfx(D_DAEMON, "%s: %s: %s.\n", __PRETTY_FUNCTION__, n.c_str(), it->second.c_str());
        outcome.failed[n] = it->second;
      } else {
        // The run as a whole failed, but this node's line holds no "Error", so the node itself
        // counts as done.
        outcome.done.push_back(n);
      }
    }
  }
  dprintfx(D_DAEMON, "%s: Leave(%d)\n", __PRETTY_FUNCTION__, op);
  return outcome;
}

int PowerControl::GetPowerState(const std::vector<std::string>& nodes, std::map<std::string, std::string>& states,
                                std::string& why) {
  dprintfx(D_DAEMON, "%s: Enter\n", __PRETTY_FUNCTION__);
  PowerControlSettings s = settings();
  std::map<std::string, std::string> by_short;
  for (const std::string& n : nodes) by_short[shortName(n)] = n;
  int result = 0;
  // The operation passed here has no effect: with state_query set, the command is built without
  // looking at it.
  for (const std::vector<std::string>& cmd : composeCmdStr(POWER_SUSPEND, nodes, true)) {
    std::string out;
    int rc = runner_->run(cmd, true, s.timeout_seconds, out);
    std::map<std::string, std::string> lines;
    if (rc != 0) {
      size_t colon = out.find(':');
      std::string first = colon == std::string::npos ? std::string() : trim(out.substr(0, colon));
      // A failed run is still parsed when its output starts with a requested node. Otherwise its
      // text is added to 'why' and the loop goes on, so 'states' can hold the results of other
      // runs even when -1 is returned.
      if (first.empty() || by_short.count(shortName(first)) == 0) {
        if (!why.empty()) why += "\n";
        why += out;
        result = -1;
        continue;
      }
    }
    parseCmdResult(out, lines);
    for (const auto& l : lines) {
      // Lines naming a node that was not requested are dropped.
      auto it = by_short.find(shortName(l.first));
      if (it != by_short.end()) states[it->second] = l.second;
    }
  }
  dprintfx(D_DAEMON, "%s: Leave\n", __PRETTY_FUNCTION__);
  return result;
}
