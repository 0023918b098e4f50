// The spool directory's whole-file registries (spool_registry_file.h).
#include "resmgr/spool_registry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

// Shared by all registries. At 1, a lock held elsewhere keeps open() for about five seconds, since
// a sleep follows each of the five failed attempts; 0 skips the sleep.
int SpoolRegistryFile::lock_retry_seconds = 1;

namespace {

const int kLockAttempts = 5;

// Takes or gives back the whole-file write lock without waiting.
int setWholeFileLock(int fd, short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // A length of zero from offset zero reaches to the end of the file however far it grows.
  fl.l_len = 0;
  fl.l_pid = getpid();
  return fcntl(fd, F_SETLK, &fl);
}

// True when 'fd' is still the file that 'path' names.
bool stillNamed(int fd, const string& path) {
  // Replacement by rename gives the path a new inode while the descriptor keeps the old one, so
  // device and inode are compared. A path that no longer exists counts as not named.
  struct stat a, b;
  if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "/var/spool/f" gives "/var/spool", "/f" gives "/" and a bare "f" gives ".".
string directoryOf(const string& path) {
  int slash = -1;
  for (int i = 0; i < path.length(); ++i)
    if (path.c_str()[i] == '/') slash = i;
  if (slash < 0) return string(".");
  if (slash == 0) return string("/");
  return substr(path, 0, slash);
}

}  // namespace

SpoolRegistryFile::SpoolRegistryFile(const char* o, const char* msg) : owner(o), new_file_message(msg) {}

int SpoolRegistryFile::open(const string& path) {
  // The path is not compared here: to move to another file, the owner must close() first.
  if (fd >= 0) return 1;
  file_path = path;
  was_created = false;
  // A lock won on a file that was replaced meanwhile is taken again on the
  // new file; the bound keeps a writer that replaces it endlessly from
  // holding us here.
  for (int reopen = 0; reopen < 10; ++reopen) {
    int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool made = false;
    if (f < 0 && errno == ENOENT) {
      // O_EXCL lets just one of several processes starting together create the file. The others
      // get EEXIST and open what is there, so only the creator sees created() as true.
      f = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
      if (f < 0 && errno == EEXIST)
        f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      else
        made = f >= 0;
    }
    if (f < 0) {
      dprintfx(D_ALWAYS, "Error opening file %s\n", path.c_str());
      return 0;
    }
    bool locked = false;
    for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
      dprintfx(D_DAEMON, "%s::openFile() LOCK: Attempting to lock %s\n", owner, path.c_str());
      if (setWholeFileLock(f, F_WRLCK) == 0) {
        dprintfx(D_DAEMON, "%s::openFile() LOCK: Acquired lock on %s\n", owner, path.c_str());
        locked = true;
        break;
      }
      dprintfx(D_DAEMON, "%s::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n", owner,
               attempt, kLockAttempts, path.c_str());
      if (lock_retry_seconds > 0) sleep(static_cast<unsigned>(lock_retry_seconds));
    }
    if (!locked) {
      dprintfx(D_DAEMON, "%s::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n", owner,
               path.c_str(), kLockAttempts);
      dprintfx(D_DAEMON, "%s::openFile() LOCK: Make sure %s is not already locked by some other process\n",
               owner, path.c_str());
      ::close(f);
      return 0;
    }
    if (!stillNamed(f, path)) {
      ::close(f);  // replaced while we waited: lock the file that is there now
      continue;
    }
    fd = f;
    was_created = made;
    in = new MvStream(fd, NetRecordStream::FileStream);
    in->decode();
    if (was_created) dprintfx(D_DAEMON, "%s", new_file_message);
    return 1;
  }
  dprintfx(D_ALWAYS, "Error opening file %s\n", path.c_str());
  return 0;
}

int SpoolRegistryFile::openStarted(const string& path, const std::function<bool()>& start_empty) {
  if (isOpen()) return 1;
  if (!open(path)) return 0;
  if (!created()) return 1;
  // The lock is still held here, and replace() needs the descriptor open. The second open()
  // normally finds the new file, so created() is false after success.
  bool ok = start_empty();
  close();  // the write replaced the file we locked
  return ok && open(path) ? 1 : 0;
}

void SpoolRegistryFile::close() {
  if (fd >= 0) {
    if (setWholeFileLock(fd, F_UNLCK) == 0)
      dprintfx(D_DAEMON, "%s::closeFile() LOCK: Released lock on %s\n", owner, file_path.c_str());
    else
      dprintfx(D_ALWAYS, "%s::closeFile() LOCK: ERROR unlocking %s, reason: %s\n", owner, file_path.c_str(),
               strerror(errno));
  }
  delete in;
  in = nullptr;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

long SpoolRegistryFile::size() const {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

int SpoolRegistryFile::replace(BodyWriter write, void* arg) {
  if (fd < 0) return 0;
  // The temporary file sits in the same directory because rename cannot cross file systems. One
  // fixed name is enough while the lock admits one writer, and O_TRUNC clears any remains.
  string tmp = file_path + ".tmp";
  int t = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (t < 0) {
    dprintfx(D_ALWAYS, "%s: cannot create %s: %s\n", owner, tmp.c_str(), strerror(errno));
    return 0;
  }
  int ok;
  {
    // The inner scope destroys the stream before fsync and close act on its descriptor.
    MvStream out(t, NetRecordStream::FileStream);
    out.encode();
    ok = write(out, arg);
    // endofrecord stands first so that it runs even when the body failed.
    ok = out.endofrecord(TRUE) && ok;
  }
  // Syncing before the rename keeps a crash from leaving the registry's name on incomplete
  // contents.
  if (ok && fsync(t) != 0) {
    dprintfx(D_ALWAYS, "%s: cannot sync %s: %s\n", owner, tmp.c_str(), strerror(errno));
    ok = 0;
  }
  if (::close(t) != 0) ok = 0;
  if (ok && rename(tmp.c_str(), file_path.c_str()) != 0) {
    dprintfx(D_ALWAYS, "%s: cannot rename %s to %s: %s\n", owner, tmp.c_str(), file_path.c_str(),
             strerror(errno));
    ok = 0;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return 0;
  }
  // This makes the rename itself durable. Its result is not used, because the new file is already
  // in place.
  int d = ::open(directoryOf(file_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    ::close(d);
  }
  // The open descriptor and its lock still belong to the replaced file, so the owner has to close
  // and reopen before reading the new contents.
  return 1;
}
