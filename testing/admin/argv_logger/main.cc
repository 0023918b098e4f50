// A stand-in for an outside program that a command runs (the remote
// shell, a command on another host): it appends one line to the file named
// by MORV_ARGV_LOG, its arguments after the program name separated by
// "|", and exits with the status in MORV_ARGV_LOG_EXIT (0 when unset).
// The line is written with one write() under O_APPEND, so several copies
// running at once do not mix their lines.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? "|" : "") + argv[i];
  line += "\n";
  const char* log = getenv("MORV_ARGV_LOG");
  if (log != nullptr && *log != '\0') {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t n = write(fd, line.data(), line.size());
      (void)n;
      close(fd);
    }
  }
  const char* status = getenv("MORV_ARGV_LOG_EXIT");
  return status != nullptr ? atoi(status) : 0;
}
