// Runs a program as a child process for tests of command lines: standard
// output and error are captured together, and a child that outlives the
// bound is killed so a hang fails the test instead of blocking it.
// Header-only, so a test needs no further library to use it.
#ifndef MORV_TESTING_RUN_PROGRAM_H
#define MORV_TESTING_RUN_PROGRAM_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/eventually.h"

// What the child left: its exit status (-1 when it did not exit normally)
// and everything it wrote.
struct ProgramResult {
  int status = -1;
  std::string output;
};

// One change to the child's environment: set to the value, or unset when
// there is none.
using ProgramEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline ProgramResult runProgram(const char* path, const std::vector<std::string>& args, const ProgramEnv& env,
                                int wait_ms) {
  int out[2];
  if (pipe(out) != 0) return ProgramResult();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    for (const auto& e : env) {
      if (e.second) {
        setenv(e.first.c_str(), e.second->c_str(), 1);
      } else {
        unsetenv(e.first.c_str());
      }
    }
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path, argv.data());
    _exit(127);
  }
  close(out[1]);
  ProgramResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(wait_ms));
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

#endif  // MORV_TESTING_RUN_PROGRAM_H
