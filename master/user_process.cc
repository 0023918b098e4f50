/*
 * Starts tools under the job owner's identity with their standard streams on pipes, and keeps a
 * counted list of those running. open() prepares arguments, identity, environment and error texts
 * in the daemon, then spawns. In the child, initialize() switches identity, and exec_failure()
 * reports a failed exec on the tool's standard error. The preparation comes first because a child
 * of a threaded process should only make async-signal-safe calls. UserProcessList holds one
 * reference for each entry, so an object lives until the list and its other holders have let go.
 * readToolOutput drains the two output pipes.
 */
#include "master/user_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/util/dprintf.h"

extern char** environ;

namespace {

const char kCredentialLabel[] = "MasterUserProcess::MasterUserProcess(Credential*, const String&, const String&)";
const char kCredentialRelease[] = "virtual MasterUserProcess::~MasterUserProcess()";
const char kLogVariable[] = "MV_VKCR_LOG=";

// Async-signal-safe helpers for the child.
void writeAll(int fd, const char* p, size_t n) {
  // Short writes continue where they stopped and EINTR is retried; another error drops the rest,
  // as the child has nowhere else to report it.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Decimal digits of 'v' into 'out' (at least 21 bytes); their count.
size_t formatNumber(long long v, char* out) {
  char tmp[24];
  size_t n = 0;
  bool negative = v < 0;
  // Negating in unsigned arithmetic also works for the smallest long long, whose positive value
  // does not fit the signed type.
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    // Digits come out last first: 120 is stored as "021" and copied back in reverse below. No
    // terminating zero is added.
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && n < sizeof tmp);
  size_t len = 0;
  if (negative) out[len++] = '-';
  while (n > 0) out[len++] = tmp[--n];
  return len;
}

// A line built in the child without allocating, written in one piece.
struct ChildLine {
  char buf[2048];
  size_t len = 0;
  void add(const char* p, size_t n) {
    // Text beyond the 2048 bytes is cut off, so a long message loses its end and never overruns
    // the buffer.
    if (n > sizeof buf - len) n = sizeof buf - len;
    memcpy(buf + len, p, n);
    len += n;
  }
  void add(const std::string& t) { add(t.data(), t.size()); }
  void add(const char* t) { add(t, strlen(t)); }
  void number(long long v) {
    char num[24];
    add(num, formatNumber(v, num));
  }
  void write() { writeAll(2, buf, len); }
};

// "<text>[ errno = <n>]\n" on standard error, then exit status 1.
[[noreturn]] void childFailure(const std::string& text, int err) {
  ChildLine l;
  l.add(text);
  if (err != 0) {
    l.add(" errno = ");
    l.number(err);
  }
  l.add("\n");
  l.write();
  // _exit skips the exit handlers and stdio buffers inherited from the daemon, which a plain exit
  // would run and flush a second time.
  _exit(1);
}

void closeAll(int* fds, int n) {
  for (int i = 0; i < n; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    // Marking the entry makes a second call on the same array harmless.
    fds[i] = -1;
  }
}

}  // namespace

MasterUserProcess::MasterUserProcess(Credential* credential, const string& cmd_name, const string& id)
    : _credential(credential), cmdName(cmd_name), _id(id) {
  // The reference taken here is given back by the destructor, so the credential stays usable as
  // long as this object.
  if (_credential != nullptr) _credential->get_ref(kCredentialLabel);
}

MasterUserProcess::~MasterUserProcess() {
  if (_credential != nullptr) _credential->rel_ref(kCredentialRelease);
}

int MasterUserProcess::get_ref(const char* label) {
  ref_lock.p();
  int n = ++ref_count;
  ref_lock.v();
  dprintfx(D_REFCOUNT, "%s: %s[%p] reference count incremented to %d by %s\n", __PRETTY_FUNCTION__, cmdName.c_str(),
           static_cast<void*>(this), n, label != nullptr ? label : "");
  return n;
}

int MasterUserProcess::rel_ref(const char* label) {
  ref_lock.p();
  int n = --ref_count;
  ref_lock.v();
  dprintfx(D_REFCOUNT, "%s: %s[%p] reference count decremented to %d by %s\n", __PRETTY_FUNCTION__, cmdName.c_str(),
           static_cast<void*>(this), n, label != nullptr ? label : "");
  // A negative count means a release without a matching get_ref; stopping here beats going on with
  // an object already deleted.
  if (n < 0) abort();
  // The last release deletes the object, so after a return of 0 the caller must not touch it.
  if (n == 0) delete this;
  return n;
}

int MasterUserProcess::display_ref() {
  ref_lock.p();
  int n = ref_count;
  ref_lock.v();
  return n;
}

// Works out in the daemon what the child needs to change identity. A failure is not returned: it
// is left in identity_error, open() spawns anyway, and the child prints the text and exits with 1,
// so the reader of the tool's standard error gets it.
void MasterUserProcess::prepareIdentity() {
  identity_error.clear();
  string text;
  if (_credential == nullptr) {
    identity_error = std::string(cmdName.c_str()) + ": no credential of the job's owner.";
    return;
  }
  // The user must be the node's own, with the uid the order gives.
  if (_credential->getPasswd() == nullptr) {
    // This lookup only selects the message: a name the node knows means the uid differs, an
    // unknown one means there is no such user.
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    Credential::return_code rc =
        getpwnam_r(_credential->uname(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr
            ? Credential::UID_MISMATCH
            : Credential::NO_USER;
    _credential->errorMsg(rc, cmdName.c_str(), text);
    identity_error = text.c_str();
    return;
  }
  run_uid = _credential->uid();
  run_gid = _credential->gid();
  run_groups = _credential->groups();
  if (run_groups.empty()) {
    int n = 64;
    std::vector<gid_t> g(static_cast<size_t>(n));
    // getgrouplist puts the needed count in 'n' when the array is too small. With 100 groups the
    // first call fails and sets n to 100, and the second has room for them.
    if (getgrouplist(_credential->uname(), run_gid, g.data(), &n) < 0 && n > 64) {
      g.resize(static_cast<size_t>(n));
      if (getgrouplist(_credential->uname(), run_gid, g.data(), &n) < 0) n = 0;
    }
    g.resize(static_cast<size_t>(n > 0 ? n : 0));
    run_groups = g;
    // Falls back to the primary group alone, so the child still replaces the daemon's
    // supplementary groups.
    if (run_groups.empty()) run_groups.push_back(run_gid);
  }
  // The texts for the ways the switch can fail are made now, because the child must not allocate
  // memory to build them.
  _credential->errorMsg(Credential::SETGROUPS_FAILED, cmdName.c_str(), text);
  groups_error = text.c_str();
  _credential->errorMsg(Credential::SETGID_FAILED, cmdName.c_str(), text);
  gid_error = text.c_str();
  _credential->errorMsg(Credential::SETUID_FAILED, cmdName.c_str(), text);
  uid_error = text.c_str();
  _credential->errorMsg(Credential::REGAINED, cmdName.c_str(), text);
  regained_error = text.c_str();
}

// Leaves env_ptrs empty when the tool needs no variable of its own; open() then spawns with SPAWNV
// and no environment list. Otherwise the list is the daemon's environment plus the log variable,
// ended by a null pointer.
void MasterUserProcess::prepareEnvironment() {
  env_ptrs.clear();
  log_var.clear();
  log_var_len = 0;
  if (type() != VKCR_CHECKPOINT || ckpt_log_dir.empty() || !dprintf_flag_is_set(D_CKPT) ||
      getenv("MV_VKCR_LOG") != nullptr)
    return;
  std::string v = std::string(kLogVariable) + ckpt_log_dir + "/ckptlog.";
  log_var.assign(v.begin(), v.end());
  log_var_len = log_var.size();
  // The resize has to come before the address is taken below, since growing the vector may move
  // its contents. The 24 spare bytes hold the pid's digits and the terminating zero.
  log_var.resize(log_var_len + 24, '\0');  // the child's pid and the end
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_ptrs.push_back(*e);
  env_ptrs.push_back(log_var.data());
  env_ptrs.push_back(nullptr);
}

// On success returns 0 and gives the caller three descriptors to close: the write end of the
// tool's input and the read ends of its output and error. On failure the result is nonzero and the
// three stay -1. A wrong identity is not a failure here; it shows up on the error pipe.
int MasterUserProcess::open(SynchronizationEvent* done, int fds[3], const char* path,
                            const std::vector<std::string>& argv) {
  for (int i = 0; i < 3; ++i) fds[i] = -1;
  if (path == nullptr || path[0] != '/' || argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Kept in the object because the argument pointers refer to these strings and must stay valid
  // until the exec.
  arg_store = argv;
  arg_ptrs.clear();
  for (std::string& a : arg_store) arg_ptrs.push_back(&a[0]);
  arg_ptrs.push_back(nullptr);
  prepareIdentity();
  prepareEnvironment();
  exec_error = std::string(cmdName.c_str()) + ": Unable to exec.";
  if (errno_texts.empty()) {
    char buf[128];
    // strerror_r may return 'buf' itself, so each text is copied into the table before the next
    // call overwrites it.
    for (int e = 0; e < 134; ++e) errno_texts.push_back(strerror_r(e, buf, sizeof buf));
  }

  // Close-on-exec, so that no other child of the daemon keeps a pipe open
  // (a tool's end of file would never come).
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    // The closes below may change errno, so the cause is saved first.
    int e = errno;
    closeAll(in, 2);
    closeAll(out, 2);
    closeAll(err, 2);
    errno = e;
    return e != 0 ? e : -1;
  }
  child_fds[0] = in[0];
  child_fds[1] = out[1];
  child_fds[2] = err[1];
  delete _args;
  _args = new ProcessArgs(env_ptrs.empty() ? SPAWNV : SPAWNVE, done, 3, child_fds, path, arg_ptrs.data(),
                          env_ptrs.empty() ? nullptr : env_ptrs.data());
  // Cleared so that a spawn that fails without setting errno is noticed and reported as EAGAIN
  // below.
  errno = 0;
  int rc = process_manager->spawn(this);
  // Saved before the closes. The daemon must drop its copies of the child's ends: while it held
  // the write ends, reading the tool's output would never reach end of file.
  int e = errno;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  child_fds[0] = child_fds[1] = child_fds[2] = -1;
  if (rc < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    errno = e != 0 ? e : EAGAIN;
    return errno;
  }
  fds[0] = in[1];
  fds[1] = out[0];
  fds[2] = err[0];
  return 0;
}

int MasterUserProcess::kill(int sig) {
  mtx.lock();
  int rc = -1;
  // Only a child not reaped yet: its pid cannot have been given to another.
  if (running && pid > 0) rc = ::kill(pid, sig);
  mtx.unlock();
  return rc;
}

// Runs in the child before the exec. The order matters: supplementary groups, then group, then
// user, because once the user is no longer root the groups cannot be changed. Each step that fails
// ends the child, so the tool is not started under a half-changed identity.
void MasterUserProcess::initialize() {
  // A process group of its own keeps signals sent to the daemon's group away from the tool.
  setpgid(0, ::getpid());
  if (log_var_len > 0) {
    char* p = log_var.data() + log_var_len;
    // Completes the variable in place: the environment list already points at this buffer, and the
    // pid is known only now. For pid 1234 the value ends in "/ckptlog.1234".
    p[formatNumber(::getpid(), p)] = '\0';
  }
  if (!identity_error.empty()) childFailure(identity_error, 0);
  if (setgroups(run_groups.size(), run_groups.data()) != 0) childFailure(groups_error, errno);
  if (setgid(run_gid) != 0 || getgid() != run_gid || getegid() != run_gid) childFailure(gid_error, errno);
  if (setuid(run_uid) != 0 || getuid() != run_uid || geteuid() != run_uid) childFailure(uid_error, errno);
  // The tool must not be able to take root back.
  if (run_uid != 0 && setuid(0) == 0) childFailure(regained_error, 0);
}

void MasterUserProcess::exec_failure() {
  // Read first, since the calls that follow could overwrite the reason the exec failed.
  int e = errno;
  ChildLine l;
  l.add(exec_error);
  l.add(" errno=");
  l.number(e);
  l.add(" [");
  // strerror is not async-signal-safe: the texts were made before the fork.
  if (e >= 0 && static_cast<size_t>(e) < errno_texts.size()) l.add(errno_texts[static_cast<size_t>(e)]);
  l.add("].\n");
  l.write();
}

// --- the list --------------------------------------------------------------

UserProcessList::~UserProcessList() {
  MV_WRITE_GUARD(user_process_list_lock, "user_process_list_lock");
  while (MasterUserProcess* p = user_process_list.delete_first()) p->rel_ref("~UserProcessList");
}

void UserProcessList::add(MasterUserProcess* p) {
  if (p == nullptr) return;
  // The list's reference is taken before the object becomes visible to other threads, which could
  // otherwise remove and release it first.
  p->get_ref("user_process_list");
  MV_WRITE_GUARD(user_process_list_lock, "user_process_list_lock");
  user_process_list.insert_last(p);
}

bool UserProcessList::remove(MasterUserProcess* p, const char* label) {
  bool found = false;
  {
    MV_WRITE_GUARD(user_process_list_lock, "user_process_list_lock");
    found = user_process_list.delete_elem(p) != nullptr;
  }
  // Released after the lock is gone, because this may run the destructor. Of two callers removing
  // the same process, only the one that found it drops the list's reference.
  if (found) p->rel_ref(label);
  return found;
}

bool UserProcessList::removeTool(const string& id, const char* label) {
  MasterUserProcess* found = nullptr;
  {
    MV_WRITE_GUARD(user_process_list_lock, "user_process_list_lock");
    UiList<MasterUserProcess>::cursor_t c = nullptr;
    for (MasterUserProcess* p = user_process_list.next(c); p != nullptr; p = user_process_list.next(c)) {
      if (p->type() == MasterUserProcess::VKCR_CHECKPOINT && p->id() == id) {
        // The pointer stays good after the lock is released: the list's reference now belongs to
        // this call until the rel_ref below.
        found = user_process_list.delete_elem(p, c);
        break;
      }
    }
  }
  if (found != nullptr) found->rel_ref(label);
  return found != nullptr;
}

// 'f' runs under the read lock, which keeps the process in the list and so alive during the call.
// It must not add to or remove from this list, since that needs the write lock.
bool UserProcessList::withTool(const string& id, const std::function<void(MasterUserVkcrCheckpointProcess&)>& f) {
  MV_READ_GUARD(user_process_list_lock, "user_process_list_lock");
  UiList<MasterUserProcess>::cursor_t c = nullptr;
  for (MasterUserProcess* p = user_process_list.next(c); p != nullptr; p = user_process_list.next(c)) {
    if (p->type() == MasterUserProcess::VKCR_CHECKPOINT && p->id() == id) {
      // The cast relies on the type() test above: the type value must be reported only by objects
      // of this class.
      f(*static_cast<MasterUserVkcrCheckpointProcess*>(p));
      return true;
    }
  }
  return false;
}

void UserProcessList::terminateAll(const char* who) {
  MV_READ_GUARD(user_process_list_lock, "user_process_list_lock");
  UiList<MasterUserProcess>::cursor_t c = nullptr;
  for (MasterUserProcess* p = user_process_list.next(c); p != nullptr; p = user_process_list.next(c)) {
    dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", who, static_cast<long long>(p->getpid()));
    // Only the signal is sent; entries stay in the list until they are removed separately.
    p->kill(SIGTERM);
  }
}

void UserProcessList::runnerStarted() {
  // The count has its own mutex, so waiting for runners does not hold up users of the process
  // list.
  std::lock_guard<std::mutex> hold(runners_lock);
  ++runners;
}

void UserProcessList::runnerEnded() {
  std::lock_guard<std::mutex> hold(runners_lock);
  if (--runners <= 0) runners_done.notify_all();
}

bool UserProcessList::waitRunners(int ms) {
  std::unique_lock<std::mutex> hold(runners_lock);
  // The condition is tested before sleeping, so with no runner it returns true at once. False
  // means that some were still running after 'ms' milliseconds.
  return runners_done.wait_for(hold, std::chrono::milliseconds(ms), [this] { return runners <= 0; });
}

void UserProcessList::signalAll(int sig) {
  MV_READ_GUARD(user_process_list_lock, "user_process_list_lock");
  UiList<MasterUserProcess>::cursor_t c = nullptr;
  for (MasterUserProcess* p = user_process_list.next(c); p != nullptr; p = user_process_list.next(c)) p->kill(sig);
}

int UserProcessList::size() {
  MV_READ_GUARD(user_process_list_lock, "user_process_list_lock");
  return user_process_list.size();
}

// Refuses a word such as "-x", which a tool could take for an option instead of a value. The empty
// word passes, and the length test comes first so that it is accepted without looking at a
// character.
bool safeToolArgument(const string& word) { return word.length() == 0 || word.c_str()[0] != '-'; }

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".", so the result is never empty.
std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Both pipes are watched together because a tool blocked on a full error pipe would never finish
// the output a reader was waiting for. Returns true once both have reached end of file, false on a
// poll or read error. A negative descriptor counts as already ended. Pieces are passed on as read,
// so a line may be split between two calls.
bool readToolOutput(int out, int err, const char* step, const char* program,
                    const std::function<void(const std::string&)>& on_out,
                    const std::function<void(const std::string&)>& on_err) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  bool open[2] = {out >= 0, err >= 0};
  std::vector<char> buf(kToolReadSize);
  while (open[0] || open[1]) {
    // poll ignores negative descriptors, so a stream that has ended no longer wakes the loop.
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? out : err) : -1;
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      dprintfx(D_ALWAYS, "%s: select for %s stdio returns %d, errno = %d\n", step, program, n, errno);
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP alone does not end the stream: data may still be in the pipe, so reading goes on
      // until read returns 0.
      if (!open[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf.data(), buf.size());
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r < 0) {
        dprintfx(D_ALWAYS, "%s: An I/O error occured, errno = %d\n", step, errno);
        return false;
      }
      if (r == 0) {
        open[i] = false;
        continue;
      }
      std::string piece(buf.data(), static_cast<size_t>(r));
      (i == 0 ? on_out : on_err)(piece);
    }
  }
  return true;
}
