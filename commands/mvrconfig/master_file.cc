// The rewrites of the master configuration file.
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "commands/mvrconfig/mvrconfig.h"
#include "lib/config/master_config.h"

namespace mvrconfig {

namespace {

// The keyword of a setting line, empty for a comment or a blank line.
std::string keywordOf(const std::string& line) {
  // The empty result equals no keyword, so commentOut() passes such lines through and does not
  // comment a line twice.
  if (ckcommentln(line.c_str()) || (!line.empty() && line[0] == '#') || blankline(line.c_str())) return "";
  size_t eq = line.find('=');
  if (eq == std::string::npos) return "";
  std::string k = line.substr(0, eq);
  // Blanks around the keyword are cut off: "  MorvDB = x" gives "MorvDB".
  size_t b = k.find_first_not_of(" \t");
  size_t e = k.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : k.substr(b, e - b + 1);
}

// 'text' with every setting line of 'keyword' turned into a comment.
std::string commentOut(const std::string& text, const char* keyword) {
  std::istringstream in(text);
  std::string line, out;
  // getline drops the newline and one is added to each line, so the result ends with a newline
  // even when the text did not. setDb() needs that to append its setting on a line of its own.
  while (std::getline(in, line)) {
    if (strcasecmp(keywordOf(line).c_str(), keyword) == 0) out += "#";
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string MasterFile::setDb(const std::string& text, const std::string& dsn) {
  // Leaves one active setting at the end: "MorvDB = a" with the dsn b becomes "#MorvDB = a"
  // followed by "MorvDB = b".
  return commentOut(text, "MorvDB") + "MorvDB = " + dsn + "\n";
}

std::string MasterFile::commentConfig(const std::string& text) { return commentOut(text, "MorvConfig"); }

bool MasterFile::read(const char* path, std::string* text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, size_t(n));
  close(fd);
  // 0 is the end of the file. After a read error the text may be partly filled, but the result is
  // false.
  return n == 0;
}

bool MasterFile::replace(const char* path, const std::string& text, mode_t mode) {
  // The temporary file lies in the same folder because rename cannot cross file systems.
  std::string tmp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return false;
  struct stat old;
  bool existed = stat(path, &old) == 0;
  // mkostemp creates the file with mode 0600, and fchmod is not subject to the umask.
  bool ok = fchmod(fd, mode & 07777) == 0;
  if (ok && existed && geteuid() == 0) ok = fchown(fd, old.st_uid, old.st_gid) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is tried again, and a short one continues from 'done'.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // The content must be on disk before the rename, or a crash could leave the new name with
  // incomplete data.
  if (ok) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(tmp.c_str(), path) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // The rename is durable once the folder is.
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

}  // namespace mvrconfig
