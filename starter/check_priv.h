// The file access checks of mvcheckpriv: a job's input file can be opened
// for reading, its output and error files for writing (created, empty, when
// missing). The program runs as the job's user, so the checks are that
// user's own access.
#ifndef MORV_STARTER_CHECK_PRIV_H
#define MORV_STARTER_CHECK_PRIV_H

#include <string>

// What the checks call, so that tests can make transient errors.
struct CheckPrivOps {
  int (*open)(const char* path, int flags, int mode);  // a descriptor, or -1 with errno
  void (*sleep_seconds)(int);
  // 0 when the directory that will hold 'path' may be used; else an errno.
  int (*checkParentDirectory)(const char* path, int mode);
};
const CheckPrivOps& realCheckPrivOps();

// 0 when the directory of 'path' exists, is a directory and may be
// written and searched by this process; otherwise the errno that says why.
int checkParentDirectory(const char* path, int mode);

// The path a check uses: 'file' when it begins with "/", else
// "<iwd>/<file>". Empty when it would exceed 4095 characters.
std::string checkPath(const char* iwd, const char* file);

// One check: up to 'tries' attempts, transient errors (EINTR, EIO,
// ETIMEDOUT) followed by a one-second pause; 0 when the file opened, else
// the errno of the last attempt (logged with the path).
int open_file(const char* iwd, const char* file, int flags, int mode, int tries,
              const CheckPrivOps& ops = realCheckPrivOps());

// The whole program's result for its three files: 0, -1 (input), -2
// (output) or -3 (error).
int check_job_files(const char* iwd, const char* in, const char* out, const char* err,
                    const CheckPrivOps& ops = realCheckPrivOps());

#endif  // MORV_STARTER_CHECK_PRIV_H
