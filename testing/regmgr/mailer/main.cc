// A stand-in for the local mailer: writes its arguments and its standard
// input to a new file in the spool directory MORV_STANDIN_MAIL_SPOOL
// (default /tmp), one argument a line, a blank line, then the message.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* spool = getenv("MORV_STANDIN_MAIL_SPOOL");
  std::string dir = spool != nullptr ? spool : "/tmp";
  std::string path;
  int fd = -1;
  for (int i = 0; fd < 0 && i < 10000; ++i) {
    char name[64];
    snprintf(name, sizeof name, "/mail.%d.%04d", static_cast<int>(getpid()), i);
    path = dir + name;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  }
  if (fd < 0) return 1;
  std::string text;
  for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
  text += "\n";
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : 1;
}
