// Mail to the administrators: the local mailer program of the MAIL setting
// is run with an argument vector (the program, "-oi", then each recipient),
// never through a shell, and gets the message on its standard input
// ("To:", "Subject:", a blank line, the body). Recipients beginning with
// "-" are refused. The caller holds no lock: a slow mailer delays only its
// caller, by at most the wait bound, after which the mailer is killed.
// Thread-safety: configure and send may be called from any thread.
#ifndef MORV_REGMGR_ADMIN_MAILER_H
#define MORV_REGMGR_ADMIN_MAILER_H

#include <mutex>
#include <string>
#include <vector>

class AdminMailer {
 public:
  void configure(const std::string& program, const std::vector<std::string>& recipients);
  // 0 when the mailer ran and exited 0; -1 otherwise (logged).
  int send(const std::string& subject, const std::vector<std::string>& lines);
  // How long send waits for the mailer; the default is 30 s.
  void setWaitBound(int ms) { wait_ms_ = ms; }

 private:
  std::mutex lock_;  // guards program_ and recipients_
  std::string program_;
  std::vector<std::string> recipients_;
  int wait_ms_ = 30000;
};

#endif  // MORV_REGMGR_ADMIN_MAILER_H
