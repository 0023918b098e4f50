// A stand-in checkpoint, migration or resume tool (one program under the
// three names). In the folder named by MORV_TOOL_DIR it records each run
// as "<name>.<pid>.rec" (its uid, gid, groups, process group, MV_VKCR_LOG
// and argument vector, one item a line, written whole), then plays the
// script "<name>.<job id>.do" or else "<name>.do" (job id: the argument
// after "-j", else the first argument). Script lines:
//   out TEXT / err TEXT   write TEXT ("\n", "\t", "\\" expanded) to that stream
//   fill-out N / fill-err N   write N bytes to that stream
//   close-out / close-err     close that stream
//   wait-signal               wait until a signal ends the tool
//   on-int-exit N             from now on SIGINT ends the tool with status N
//   ready                     writes "<name>.<pid>.ready" beside the record
//   kill SIG                  end by that signal
//   exit N                    end with that status
// Without a script it exits 0.
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = write(fd, s.data() + done, s.size() - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

int int_status = 0;
void onInt(int) { _exit(int_status); }

}  // namespace

int main(int argc, char** argv) {
  const char* dir = getenv("MORV_TOOL_DIR");
  if (dir == nullptr) return 99;
  std::string name = argv[0];
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string job = argc > 1 ? argv[1] : "";
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-j") == 0) job = argv[i + 1];
  }

  std::ostringstream rec;
  rec << "uid " << getuid() << " " << geteuid() << "\n";
  rec << "gid " << getgid() << " " << getegid() << "\n";
  gid_t groups[256];
  int n = getgroups(256, groups);
  rec << "groups";
  for (int i = 0; i < n; ++i) rec << " " << groups[i];
  rec << "\n";
  rec << "pgid " << (getpgrp() == getpid() ? "own" : "inherited") << "\n";
  const char* log = getenv("MV_VKCR_LOG");
  rec << "log " << (log != nullptr ? log : "") << "\n";
  for (int i = 0; i < argc; ++i) rec << "arg " << argv[i] << "\n";
  std::string base = std::string(dir) + "/" + name + "." + std::to_string(getpid()) + ".rec";
  {
    std::ofstream out(base + ".tmp");
    out << rec.str();
  }
  rename((base + ".tmp").c_str(), base.c_str());

  std::ifstream script(std::string(dir) + "/" + name + "." + job + ".do");
  if (!script) script.open(std::string(dir) + "/" + name + ".do");
  std::string line;
  while (std::getline(script, line)) {
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "out" || word == "err") {
      writeAll(word == "out" ? 1 : 2, unescape(rest));
    } else if (word == "fill-out" || word == "fill-err") {
      writeAll(word == "fill-out" ? 1 : 2, std::string(static_cast<size_t>(atol(rest.c_str())), 'x'));
    } else if (word == "close-out") {
      close(1);
    } else if (word == "close-err") {
      close(2);
    } else if (word == "on-int-exit") {
      int_status = atoi(rest.c_str());
      signal(SIGINT, onInt);
    } else if (word == "ready") {
      std::ofstream(std::string(dir) + "/" + name + "." + std::to_string(getpid()) + ".ready") << "ready\n";
    } else if (word == "wait-signal") {
      for (;;) pause();
    } else if (word == "kill") {
      signal(atoi(rest.c_str()), SIG_DFL);
      kill(getpid(), atoi(rest.c_str()));
      for (;;) pause();
    } else if (word == "exit") {
      return atoi(rest.c_str());
    }
  }
  return 0;
}
