/*
 * Runs a script in a forked child that first gives up the caller's identity, then waits for it and
 * hands back its raw wait status.
 */
#include "master/startup_script.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

int runStartupScript(const std::string& path, uid_t uid, gid_t gid, const gid_t* groups, int ngroups) {
  const char* file = path.c_str();
  pid_t pid = fork();
  if (pid == 0) {
    // The child of a threaded process: system calls only.
    if (setgroups(static_cast<size_t>(ngroups > 0 ? ngroups : 0), groups) != 0 || setgid(gid) != 0 ||
        setuid(uid) != 0 || (uid != 0 && setuid(0) == 0))
      _exit(127);
    int fd = open("/dev/null", O_RDONLY);
    // If descriptor 0 was closed in the caller, open itself returns 0, and closing it would take
    // standard input away again.
    if (fd >= 0 && fd != 0) {
      dup2(fd, 0);
      close(fd);
    }
    char* argv[] = {const_cast<char*>(file), nullptr};
    execv(file, argv);
    if (errno == ENOEXEC) {
      char* sh[] = {const_cast<char*>("sh"), const_cast<char*>(file), nullptr};
      execv("/bin/sh", sh);
    }
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}
