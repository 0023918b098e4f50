/*
 * Finds an account by name, and replaces the running program with another one under that account's
 * ids.
 */
#include "h/mv_user.h"

int getpwnam_mv(const char* name, struct passwd* pw, char* buf, size_t size) {
  if (name == nullptr || pw == nullptr || buf == nullptr) return -1;
  struct passwd* found = nullptr;
  int rc = getpwnam_r(name, pw, buf, size, &found);
  if (rc != 0) return rc;
  // getpwnam_r reports an unknown name as 0 with a null result; that becomes -1 here, while its
  // errors stay positive errno values.
  return found != nullptr ? 0 : -1;
}

#include <errno.h>
#include <grp.h>
#include <unistd.h>

extern char** environ;

int mvsetpenv(const char* user, const struct passwd* pw, int, char** envp, char** argv) {
  if (user == nullptr || pw == nullptr || argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (geteuid() == 0 || getuid() == 0) {
    // Groups and gid change before the uid, since giving up root first would take away the right
    // to change them.
    if (initgroups(user, pw->pw_gid) != 0) return -1;
    if (setregid(pw->pw_gid, pw->pw_gid) != 0) return -1;
    if (setreuid(pw->pw_uid, pw->pw_uid) != 0) return -1;
    // A user other than root must not be able to take root back.
    if (pw->pw_uid != 0 && (setreuid(static_cast<uid_t>(-1), 0) == 0 || geteuid() == 0)) {
      errno = EPERM;
      return -1;
    }
  } else if (getuid() != pw->pw_uid || geteuid() != pw->pw_uid) {
    errno = EPERM;
    return -1;
  }
  // Comes back only when the program could not be started.
  execvpe(argv[0], argv, envp != nullptr ? envp : environ);
  return -1;
}
