/*
 * Drives a child process over two pipes and exchanges length-marked records with it. The byte
 * builders make record bodies, writeRecord frames and sends them, and readRecord joins the
 * fragments of an answer, which RecordReader then takes apart item by item. Incoming bytes collect
 * in one buffer that may hold part of a record or more than one. The exit status is kept once the
 * child has been reaped, and the methods that signal or wait check it first, so that a reaped
 * process id is not used again.
 */
#include "testing/proxy/standin_schedd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace schedd_bytes {

std::string xint(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (24 - 8 * i)) & 0xFF);
  return s;
}

std::string xtext(const std::string& t) {
  std::string s = xint(static_cast<int32_t>(t.size())) + t;
  // The outer remainder keeps a length that is already a multiple of four from gaining four zeros:
  // 5 bytes get 3, 8 bytes get none.
  s.append((4 - t.size() % 4) % 4, '\0');
  return s;
}

std::string stringVector(const std::vector<std::string>& v) {
  std::string s = xint(static_cast<int32_t>(v.size())) + xint(5);
  for (const std::string& e : v) s += xtext(e);
  return s;
}

std::string credential(const std::string& user, int uid, int gid, const std::vector<int>& groups) {
  std::string s = xint(18);
  s += xint(18001) + xint(55) + xtext(user);
  s += xint(18002) + xint(29) + xint(uid);
  s += xint(18003) + xint(29) + xint(gid);
  s += xint(18004) + xint(14) + xint(55) + xint(static_cast<int32_t>(groups.size()));
  for (int g : groups) s += xtext(std::to_string(g));
  s += xint(0);
  return s;
}

std::string pipedFile(const std::string& contents) {
  std::string s;
  // 5000 bytes become pieces of 4096 and 904; empty contents send just the final 0.
  for (size_t at = 0; at < contents.size(); at += 4096) s += xint(1) + xtext(contents.substr(at, 4096));
  return s + xint(0);
}

std::string pipedFailure(const std::string& why) { return xint(-1) + xtext(why); }

}  // namespace schedd_bytes

bool RecordReader::readInt(int32_t& v) {
  if (left() < 4) return false;
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(bytes[at + i]);
  at += 4;
  v = static_cast<int32_t>(u);
  return true;
}

bool RecordReader::readText(std::string& s) {
  int32_t n = 0;
  if (!readInt(n) || n < 0) return false;
  // Widening to size_t before rounding keeps a length near the int limit from overflowing. A text
  // of 5 bytes needs 8 left; when they are missing, the length has already been consumed.
  size_t padded = (static_cast<size_t>(n) + 3) / 4 * 4;
  if (left() < padded) return false;
  s = bytes.substr(at, static_cast<size_t>(n));
  at += padded;
  return true;
}

bool RecordReader::readPipedFile(std::string& contents) {
  contents.clear();
  for (;;) {
    int32_t tag = 0;
    if (!readInt(tag)) return false;
    if (tag == 0) return true;
    std::string piece;
    // The sender's failure tag -1 ends here too, with its reason left unread; pieces gathered
    // before it stay in contents.
    if (tag != 1 || !readText(piece) || piece.empty() || piece.size() > 4096) return false;
    contents += piece;
  }
}

StandinSchedd::StandinSchedd(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& log_path) {
  int down[2], up[2];
  if (pipe(down) != 0) return;
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(down[0], 0);
    dup2(up[1], 1);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) dup2(log, 2);
    // The child must drop its copies of the pipe ends: while it held down[1] itself, closing the
    // parent's end would never give it end of input.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    // A failed exec shows up as exit status 127 from waitExit; started() is true all the same.
    _exit(127);
  }
  close(down[0]);
  close(up[1]);
  if (pid < 0) {
    close(down[1]);
    close(up[0]);
    return;
  }
  pid_ = pid;
  to_ = down[1];
  from_ = up[0];
  ::signal(SIGPIPE, SIG_IGN);
}

StandinSchedd::~StandinSchedd() {
  if (pid_ > 0 && status_ == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
}

// The constructor ignores SIGPIPE, so writing to an ended proxy returns false here instead of
// killing the test.
bool StandinSchedd::writeRecord(const std::string& body) {
  std::string rec = schedd_bytes::xint(static_cast<int32_t>(0x80000000u | body.size())) + body;
  const char* p = rec.data();
  size_t left = rec.size();
  while (left > 0) {
    ssize_t n = ::write(to_, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Grows in_ to at least need bytes in total, not by need more. A poll that times out or is
// interrupted goes round to the deadline check.
bool StandinSchedd::fill(size_t need, int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (in_.size() < need) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    struct pollfd p = {from_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool StandinSchedd::readRecord(std::string& body, int wait_ms) {
  body.clear();
  size_t at = 0;
  for (;;) {
    // Fragments are copied but stay in in_ until the last one is seen, so after a timeout the next
    // call starts again at the record's first mark. Each fill gets the full wait_ms.
    if (!fill(at + 4, wait_ms)) return false;
    uint32_t mark = 0;
    for (int i = 0; i < 4; ++i) mark = (mark << 8) | static_cast<unsigned char>(in_[at + i]);
    size_t len = mark & 0x7FFFFFFFu;
    if (!fill(at + 4 + len, wait_ms)) return false;
    body += in_.substr(at + 4, len);
    at += 4 + len;
    if (mark & 0x80000000u) break;
  }
  in_.erase(0, at);
  return true;
}

bool StandinSchedd::readIntRecord(int32_t& v, int wait_ms) {
  std::string body;
  if (!readRecord(body, wait_ms)) return false;
  RecordReader r(body);
  return r.readInt(v) && r.atEnd();
}

void StandinSchedd::closeInput() {
  if (to_ >= 0) close(to_);
  to_ = -1;
}

int StandinSchedd::waitExit(int wait_ms) {
  // A child can be reaped only once, so the status found here or by running() is kept for later
  // calls.
  if (status_ != -2) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return status_;
}

void StandinSchedd::signal(int sig) {
  if (pid_ > 0 && status_ == -2) kill(pid_, sig);
}

bool StandinSchedd::running() {
  if (status_ != -2) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}
