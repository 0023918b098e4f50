// One mail to the administrators, composed line by line and handed to the
// local mail program (the MAIL setting): run from its absolute path with
// "-oi" and the recipients as its arguments, the message (To and Subject
// headers, a blank line, the body) on its standard input; never through a
// shell. Not thread-safe: one composer per mail.
#ifndef MORV_MASTER_LOCAL_MAILER_H
#define MORV_MASTER_LOCAL_MAILER_H

#include <string>
#include <vector>

#include "lib/util/mvstring.h"

class LocalMailer {
 public:
  // 'subject' may end in a newline, which is dropped.
  LocalMailer(const string& program, const std::vector<string>& recipients, const string& subject);

  void append_line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void append_text(const std::string& text) { body_ += text; }
  const std::string& body() const { return body_; }

  // Runs the mail program and waits for it. 0, or -1 (logged) when it is
  // not an absolute path, a recipient begins with "-" or is empty, or the
  // program cannot be run or fails.
  int send();

 private:
  string program_;
  std::vector<string> recipients_;
  std::string subject_;
  std::string body_;
};

// The last 'n' lines of the file 'path' (each with its newline) into
// 'out'; 0, or -1 when the file cannot be opened.
int lastLogLines(const char* path, int n, std::string* out);

#endif  // MORV_MASTER_LOCAL_MAILER_H
