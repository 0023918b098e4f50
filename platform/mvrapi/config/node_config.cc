// A node's configuration: from its segment, or from its files.
#include "lib/config/node_config.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/config/config_buffers.h"
#include "lib/config/config_reader.h"
#include "lib/config/mv_config_stats.h"
#include "lib/config/mv_shm_config.h"
#include "lib/util/dprintf.h"
#include "lib/util/root_override.h"

namespace {

// Seconds a reader waits for a load that is replacing the segment.
const int kReplacementWait = 30;
// Seconds a program waits for the configurator it started.
const int kConfiguratorWait = 300;

// Atomic because setConfiguratorStart() may run in one thread while readNodeConfig() reads it in
// another.
std::atomic<int> configurator_start{1};

// The monotonic clock keeps deadlines unaffected by changes of the system time; 5 s and 250000000
// ns give 5250.
long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void setConfiguratorStart(int on) { configurator_start = on; }

// An override counts only as an absolute path; a relative one is ignored in favour of the default.
string configuratorPath() {
  const char* forced = rootOverride("MORV_CONFIGURATOR");
  if (forced != nullptr && forced[0] == '/') return string(forced);
  return string("/usr/bin/Morv_configurator");
}

// Starts the configurator and waits for it to end. Returns 0 only for exit status 0; otherwise -1,
// with the reason in *why.
int runNodeConfigurator(int seconds, string* why) {
  string path = configuratorPath();
  // Everything the child needs is made before the fork: it only execs.
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    *why = string("/dev/null cannot be opened: ") + strerror(errno);
    return -1;
  }
  // A pipe that the exec closes tells a failed exec apart from a status.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *why = string("no pipe: ") + strerror(errno);
    close(null_fd);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the new descriptor, so standard input survives the exec. Output
    // is sent to standard error, which keeps it out of the calling program's own output.
    dup2(null_fd, 0);
    dup2(2, 1);
    // A blocked signal mask is inherited across exec, so it is emptied first.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv);
    int e = errno;
    if (write(report[1], &e, sizeof e) < 0) {
    }
    // _exit skips the parent's exit handlers and does not flush its copied stdio buffers a second
    // time.
    _exit(127);
  }
  close(null_fd);
  // The parent's copy of the write end must be closed before the read, which would otherwise never
  // see the end of the pipe.
  close(report[1]);
  if (pid < 0) {
    *why = string("the configurator cannot be started: ") + strerror(errno);
    close(report[0]);
    return -1;
  }
  int exec_errno = 0;
  ssize_t got;
  // Blocks until the exec closes the pipe, giving 0 bytes, or until the child sends its errno.
  do {
    got = read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // The child's end: waited for up to 'seconds', polling, then killed.
  long long deadline = nowMs() + (long long)seconds * 1000;
  int status = 0, killed = 0;
  for (int delay = 1;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      *why = string("the configurator's end cannot be seen: ") + strerror(errno);
      return -1;
    }
    // Killed once, then the loop continues so that waitpid still collects the child and leaves no
    // zombie.
    if (!killed && nowMs() >= deadline) {
      kill(pid, SIGKILL);
      killed = 1;
    }
    poll(nullptr, 0, delay);
    // Waits of 1, 2, 4 and so on up to 64 ms notice a quick end soon without keeping the processor
    // busy later.
    if (delay < 50) delay *= 2;
  }
  // Tested before the exit status, since a failed exec would otherwise be reported as status 127.
  if (got == sizeof exec_errno) {
    *why = path + " cannot be run: " + strerror(exec_errno);
    return -1;
  }
  if (killed) {
    *why = path + " did not end within " + string(seconds) + " seconds and was killed";
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = path + (WIFEXITED(status) ? " ended with status " + string(WEXITSTATUS(status))
                                     : " was ended by signal " + string(WTERMSIG(status)));
    return -1;
  }
  return 0;
}

// Returns null with a reason in *why unless the segment is complete, was loaded for this master
// file and, for file sources, still matches the files on disk. *stats_out is written only on
// success.
std::unique_ptr<ConfigData> readConfigFromShm(const MasterConfigData& master, string* why,
                                              MvConfigStats* stats_out) {
  key_t key = nodeShmKey(master);
  MvShmConfig seg(key, SHM_READ);
  if (seg.attachShm(why) != 0) {
    // Only a missing segment is worth waiting for: a growing load removes the old one before
    // creating the new. Attaching is tried once more after the wait.
    if (errno != ENOENT || !MvShmConfig::waitForReplacement(key, kReplacementWait) ||
        seg.attachShm(why) != 0)
      return nullptr;
  }
  struct ipc_perm perm;
  if (!seg.verifyShm()) {
    *why = "the segment at the configured key is not a configuration segment";
    return nullptr;
  }
  // Valid contents are not enough: a segment being removed is marked incomplete while its contents
  // are still intact.
  if (seg.getShmPerm(&perm) != 0 || (perm.mode & 0777) != SHM_MODE_COMPLETE) {
    *why = "the configuration segment is not complete";
    return nullptr;
  }
  datum source;
  std::vector<std::pair<int, datum>> tagged;
  if (seg.readContents(&source, &tagged, why) != 0) return nullptr;
  // The data are copies by now, so the attachment is dropped early and does not delay a removal
  // scan.
  seg.detachShm();
  MvConfigStats stats;
  int stats_ok = stats.decode(source);
  free(source.dptr);
  std::vector<datum> buffers(SHM_CONFIG_BUFFER_COUNT);
  // Each buffer goes to the first empty place of its kind. One with an unknown kind or no place
  // left is freed here, because freeConfigBuffers() below sees only the placed ones.
  for (auto& t : tagged) {
    int placed = 0;
    for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT && !placed; ++i) {
      if (configBufferKind(i) == t.first && buffers[i].dptr == nullptr) {
        buffers[i] = t.second;
        placed = 1;
      }
    }
    if (!placed) free(t.second.dptr);
  }
  std::unique_ptr<ConfigData> data;
  if (!stats_ok) {
    *why = "the segment's source data are damaged";
  } else if (!(stats.master_file.path == master.master_config_file)) {
    *why = "the segment was loaded for " + stats.master_file.path;
  } else if ((master._flags & SOURCE_IS_FILES) && !stats.isUpToDate(master)) {
    *why = "the configuration files changed since the segment was loaded";
  } else {
    data = readConfigBuffers(buffers.data(), int(buffers.size()), why);
    if (data && stats_out != nullptr) *stats_out = stats;
  }
  freeConfigBuffers(&buffers);
  return data;
}

// Tries the segment first. If that fails, a file source is read directly, while other sources need
// a configurator run and a second try at the segment. Null means failure, with the reasons in
// *errors.
std::unique_ptr<ConfigData> readNodeConfig(MasterConfigData* master, std::vector<string>* errors,
                                           int* origin) {
  errors->clear();
  *master = MasterConfigData();
  if (origin != nullptr) *origin = CONFIG_FROM_FILES;
  char* path = get_morv_cfg();
  if (path == nullptr) {
    const char* env = getenv("MORV_MASTER_CONFIG");
    errors->push_back(string(env && env[0] ? env : MORV_MASTER_CONFIG_PATH) +
                      ": the master configuration file does not exist");
    return nullptr;
  }
  string why;
  int rc = readMasterConfig(path, master, &why);
  free(path);
  if (rc != 0) {
    errors->push_back(why);
    return nullptr;
  }
  std::unique_ptr<ConfigData> data = readConfigFromShm(*master, &why);
  if (data) {
    if (origin != nullptr) *origin = CONFIG_FROM_SEGMENT;
    return data;
  }
  // A segment that does not exist is an ordinary case for file sources, so it suppresses the log
  // message below.
  int no_segment = shmget(nodeShmKey(*master), 0, 0) < 0 && errno == ENOENT;
  if ((master->_flags & SOURCE_IS_FILES) == 0) {
    // Only the configurator can read this source: it is started for a
    // load, and the segment read again (the load may have moved the key,
    // so the master file is read again too).
    string run_why;
    if (configurator_start) {
      dprintfx(D_ALWAYS, "The configuration segment cannot be read (%s); starting %s.\n", why.c_str(),
               configuratorPath().c_str());
      if (runNodeConfigurator(kConfiguratorWait, &run_why) == 0) {
        // Read into a separate object, so *master keeps its earlier values if the second reading
        // fails.
        MasterConfigData again;
        string again_why;
        char* again_path = get_morv_cfg();
        if (again_path != nullptr && readMasterConfig(again_path, &again, &again_why) == 0) {
          *master = again;
          data = readConfigFromShm(*master, &why);
        } else {
          why = again_why;
        }
        free(again_path);
        if (data) {
          if (origin != nullptr) *origin = CONFIG_FROM_SEGMENT;
          return data;
        }
      }
    }
    errors->push_back(master->master_config_file +
                      ": the configuration comes from the database or from configuration hosts, "
                      "and the configuration segment cannot be read (" + why + ")" +
                      (run_why.length() > 0 ? "; " + run_why : string("")));
    return nullptr;
  }
  if (!no_segment)
    dprintfx(D_ALWAYS, "The configuration segment is not used (%s); reading the configuration files.\n",
             why.c_str());
  ConfigReader reader;
  data = reader.read(master->config_file.c_str());
  // The reader's errors are passed on only when it returns no configuration.
  if (data == nullptr) {
    for (const ConfigError& e : reader.errors()) errors->push_back(e.text());
    if (reader.droppedErrors() > 0)
      errors->push_back(string(reader.droppedErrors()) + " further configuration errors");
  }
  return data;
}
