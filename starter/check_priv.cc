/*
 * Finds out whether a job's three files can be used by really opening and closing each one.
 * check_job_files takes input, output and error in that order and stops at the first failure. For
 * each, open_file joins the path, then checks the directory and opens the file through the
 * CheckPrivOps table, pausing after a transient error.
 */
#include "starter/check_priv.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/util/dprintf.h"

namespace {

const size_t kMaxPath = 4095;
const int kTries = 30;

bool transient(int e) { return e == EINTR || e == EIO || e == ETIMEDOUT; }

int openFile(const char* path, int flags, int mode) { return open(path, flags | O_CLOEXEC, mode); }
void sleepSeconds(int s) { sleep(static_cast<unsigned>(s)); }

const CheckPrivOps kReal = {openFile, sleepSeconds, checkParentDirectory};

}  // namespace

const CheckPrivOps& realCheckPrivOps() { return kReal; }

int checkParentDirectory(const char* path, int) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  // "out" gives ".", "/out" gives "/" and "/a/b/out" gives "/a/b".
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (access(dir.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

std::string checkPath(const char* iwd, const char* file) {
  std::string p = file[0] == '/' ? std::string(file) : std::string(iwd) + "/" + file;
  return p.size() > kMaxPath ? std::string() : p;
}

int open_file(const char* iwd, const char* file, int flags, int mode, int tries, const CheckPrivOps& ops) {
  std::string path = checkPath(iwd, file);
  if (path.empty()) {
    dprintfx(D_ALWAYS, "%s: %s (%d)\n", file, strerror(ENAMETOOLONG), ENAMETOOLONG);
    return ENAMETOOLONG;
  }
  int err = 0;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    err = 0;
    // Reading needs no write access to the directory, so only opens for writing check it first.
    if ((flags & (O_WRONLY | O_RDWR)) != 0) {
      err = ops.checkParentDirectory(path.c_str(), mode);
      if (err != 0 && !transient(err)) break;
    }
    if (err == 0) {
      int fd = ops.open(path.c_str(), flags, mode);
      if (fd >= 0) {
        close(fd);
        return 0;
      }
      // Saved at once, because the pause or the logging may change errno.
      err = errno;
      if (!transient(err)) break;
    }
    ops.sleep_seconds(1);
  }
  dprintfx(D_ALWAYS, "%s: %s (%d)\n", path.c_str(), strerror(err), err);
  return err;
}

int check_job_files(const char* iwd, const char* in, const char* out, const char* err, const CheckPrivOps& ops) {
  if (open_file(iwd, in, O_RDONLY, 0, kTries, ops) != 0) return -1;
  // Without O_TRUNC an existing file keeps its content, and an output created here stays even when
  // the error file then fails.
  if (open_file(iwd, out, O_WRONLY | O_CREAT, 0666, kTries, ops) != 0) return -2;
  if (open_file(iwd, err, O_WRONLY | O_CREAT, 0666, kTries, ops) != 0) return -3;
  return 0;
}
