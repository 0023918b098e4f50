/*
 * Builds one message and feeds it through a pipe to a mailer run as a child process. The settings
 * are copied under the lock and the lock is released before the fork, so configure is not held up
 * while a mail is under way. The parent writes the message, closes the pipe to mark its end, then
 * polls for the child's exit until the wait bound.
 */
#include "regmgr/admin_mailer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "lib/util/dprintf.h"

void AdminMailer::configure(const std::string& program, const std::vector<std::string>& recipients) {
  std::lock_guard<std::mutex> hold(lock_);
  program_ = program;
  recipients_.clear();
  for (const std::string& r : recipients) {
    // Recipients follow "-oi" directly in the argument vector, so one with a leading dash could be
    // read as an option.
    if (r.empty() || r[0] == '-') {
      dprintfx(D_ALWAYS, "Mail recipient \"%s\" refused.\n", r.c_str());
      continue;
    }
    recipients_.push_back(r);
  }
}

int AdminMailer::send(const std::string& subject, const std::vector<std::string>& lines) {
  std::string program;
  std::vector<std::string> to;
  {
    std::lock_guard<std::mutex> hold(lock_);
    program = program_;
    to = recipients_;
  }
  if (program.empty() || program[0] != '/') {
    dprintfx(D_ALWAYS, "No mail sent: the mailer \"%s\" is not an absolute path.\n", program.c_str());
    return -1;
  }
  if (to.empty()) {
    dprintfx(D_ALWAYS, "No mail sent: no administrator is configured.\n");
    return -1;
  }
  std::string message = "To:";
  for (const std::string& r : to) message += " " + r;
  message += "\nSubject: " + subject + "\n\n";
  // The lines are joined as they are; each has to bring its own newline.
  for (const std::string& l : lines) message += l;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(const_cast<char*>("-oi"));
  // The vector points into program and to, which must stay unchanged until the fork. Empty
  // recipients were dropped in configure, so r[0] exists.
  for (std::string& r : to) argv.push_back(&r[0]);
  argv.push_back(nullptr);
  int in[2];
  // Close-on-exec removes the child's copy of the write end; with it open, the mailer would never
  // see the end of its input.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(in[0]);
    close(in[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(in[0], 0);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  const char* p = message.data();
  size_t left = message.size();
  while (left > 0) {
    ssize_t n = write(in[1], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(in[1]);
  int status = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms_);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // The killed child still has to be reaped, or it would remain as a zombie.
      waitpid(pid, &status, 0);
      dprintfx(D_ALWAYS, "The mailer %s did not finish in %d ms and was stopped.\n", program.c_str(),
               wait_ms_);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An exec that failed shows up here as exit status 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    dprintfx(D_ALWAYS, "The mailer %s failed (status %d).\n", program.c_str(), status);
    return -1;
  }
  return 0;
}
