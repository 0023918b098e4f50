/*
 * Sends a mail by running a local mail program with the message on its standard input, and
 * separately fetches the last lines of a log file. Subject and body are gathered in memory first;
 * send() then checks the program and recipients, starts the program, feeds it through a pipe and
 * judges the result by its exit status.
 */
#include "master/local_mailer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/util/dprintf.h"

extern char** environ;

// Trailing newlines are cut from the subject because one left there would end the mail headers
// early.
LocalMailer::LocalMailer(const string& program, const std::vector<string>& recipients, const string& subject)
    : program_(program), recipients_(recipients), subject_(subject.c_str()) {
  while (!subject_.empty() && subject_.back() == '\n') subject_.pop_back();
}

void LocalMailer::append_line(const char* format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // vsnprintf returns the full length even when it had to cut: a 5000-character line gives 5000,
  // but only the 4095 in the buffer are appended.
  if (n > 0) body_.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

int LocalMailer::send() {
  if (program_.length() == 0 || program_.c_str()[0] != '/') {
    dprintfx(D_ALWAYS, "Mail not sent: the mail program \"%s\" is not an absolute path.\n", program_.c_str());
    return -1;
  }
  if (recipients_.empty()) return -1;
  std::string to;
  for (const string& r : recipients_) {
    // Recipients are passed as plain arguments, where a leading '-' would be read as an option.
    if (r.length() == 0 || r.c_str()[0] == '-') {
      dprintfx(D_ALWAYS, "Mail not sent: the recipient \"%s\" is refused.\n", r.c_str());
      return -1;
    }
    if (!to.empty()) to += ", ";
    to += r.c_str();
  }
  std::string message = "To: " + to + "\nSubject: " + subject_ + "\n\n" + body_;

  int in[2];
  // Close-on-exec keeps the write end out of the program, which would otherwise never see the end
  // of its input. The copy that dup2 makes on descriptor 0 stays open.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  argv.push_back(const_cast<char*>("-oi"));
  for (const string& r : recipients_) argv.push_back(const_cast<char*>(r.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program_.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    dprintfx(D_ALWAYS, "Mail not sent: cannot run %s: %s\n", program_.c_str(), strerror(rc));
    return -1;
  }
  const char* p = message.data();
  size_t left = message.size();
  while (left > 0) {
    ssize_t w = write(in[1], p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // the program ended early; its status tells
    p += w;
    left -= static_cast<size_t>(w);
  }
  // Closing ends the program's input and must come before waitpid(), or each side could wait for
  // the other.
  close(in[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    dprintfx(D_ALWAYS, "Mail not sent: %s ended with status 0x%x.\n", program_.c_str(), status);
    return -1;
  }
  return 0;
}

int lastLogLines(const char* path, int n, std::string* out) {
  out->clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) size = 0;
  // Read backwards in blocks until n + 1 newlines are seen or the file is
  // read; a final line without a newline counts as a line.
  std::string tail;
  const off_t block = 65536;
  off_t pos = size;
  int newlines = 0;
  while (pos > 0 && n > 0) {
    off_t start = pos > block ? pos - block : 0;
    std::string chunk(static_cast<size_t>(pos - start), '\0');
    ssize_t r = pread(fd, &chunk[0], chunk.size(), start);
    if (r <= 0) break;
    chunk.resize(static_cast<size_t>(r));
    for (char c : chunk) newlines += c == '\n';
    tail = chunk + tail;
    pos = start;
    if (newlines > n) break;
  }
  close(fd);
  if (n <= 0) return 0;
  size_t end = tail.size();
  if (end > 0 && tail[end - 1] != '\n') tail += '\n';
  int seen = 0;
  // Starts on the final newline, which ends the last line and so is not counted. For n = 2,
  // "a\nb\nc\n" stops at the newline after "a" and yields "b\nc\n"; with fewer lines, begin stays
  // 0 and everything is returned.
  size_t i = tail.size() - (tail.empty() ? 0 : 1);
  size_t begin = 0;
  while (i > 0) {
    --i;
    if (tail[i] == '\n' && ++seen == n) {
      begin = i + 1;
      break;
    }
  }
  *out = tail.substr(begin);
  return 0;
}
