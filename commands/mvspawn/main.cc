// mvspawn, mvspawn.stdio, mvspawn.sshd: start a task of the current job
// step (MORV_STEP_ID) on another host, called as a remote shell is, and
// relay its output; or start an sshd for the step there and print its port.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/mvspawn/spawn_args.h"
#include "lib/api/common/api_process.h"
#include "lib/api/common/command_printer.h"
#include "lib/api/common/mpich_spawn.h"
#include "lib/api/common/mv_error.h"
#include "lib/api/common/version.h"
#include "lib/config/mv_machine.h"
#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

namespace {

// Prefix of the messages below; main points it at the last path component of argument 0 before the
// first one is printed.
const char* prog = "mvspawn";
const int kSshdWaitMs = 60000;

// Relays the task's output to standard output until its end; the bytes.
long transferToStdout(int fd) {
  // Counts bytes read from the task, which is also what main logs at the end.
  long total = 0;
  char buf[8192];
  for (;;) {
    dprintfx(D_ALWAYS, "%s - DEBUG - entering select for file descriptor %d, No timeout.\n", prog, fd);
    // select overwrites the set, so it is built again on every round.
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    // With no timeout a silent task keeps the relay waiting; only data, end of file or an error
    // moves it on.
    int rc = select(fd + 1, &rd, nullptr, nullptr, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    // A failed select returns -1 in place of the total, whereas a failed read further down returns
    // the bytes counted so far.
    if (rc < 0) return rc;
    memset(buf, 0, sizeof buf);
    dprintfx(D_ALWAYS, "%s - DEBUG - entering read for file descriptor %d attempting to read %d bytes.\n", prog, fd,
             static_cast<int>(sizeof buf));
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) {
      dprintfx(D_ALWAYS, "%s - DEBUG - encountered EOF from file descriptor %d.\n", prog, fd);
      return total;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      dprintfx(D_ALWAYS, "%s - DEBUG - encountered rc = %d, errno = %d, from file descriptor %d.\n", prog,
               static_cast<int>(n), errno, fd);
      return total;
    }
    dprintfx(D_ALWAYS, "%s - DEBUG - read %d bytes from file descriptor %d.\n", prog, static_cast<int>(n), fd);
    // Flushing after each block passes output on as it arrives, even when standard output is a
    // pipe and would otherwise be buffered.
    if (fwrite(buf, 1, static_cast<size_t>(n), stdout) > 0) fflush(stdout);
    total += n;
  }
}

// Returns the port or a negative code: -5 when the API process can't be created, -1 without a
// step, -3 for an unusable or unknown host, and -2 when no port was stored by the end of the wait.
int spawn_sshd(const char* host, const char* step) {
  try {
    ApiProcess::create(1);
  } catch (MvError* e) {
    // MvError is thrown as a pointer, so the handler has to delete it.
    delete e;
    return -5;
  }
  if (step == nullptr || step[0] == '\0') return -1;
  // In sshd mode findHost takes the first argument unchecked, so an option can arrive here as the
  // host: "mvspawn.sshd -n node1" ends with -3.
  if (host == nullptr || host[0] == '\0' || host[0] == '-') return -3;
  MvMachine* m = MvMachine::find_machine(host, "spawn_sshd");
  if (m == nullptr) return -3;
  int port = -2;
  SpawnSSHDOutboundTransaction* tx = new SpawnSSHDOutboundTransaction(step, &port);
  // Two references under separate tags: the "spawn_sshd" one keeps the transaction alive through
  // waitDone and is released below, the queue's is not released in this function.
  tx->get_ref("spawn_sshd");
  tx->get_ref("spawn_sshd queue");
  if (m->queueStartd(tx) == 0) tx->waitDone(kSshdWaitMs);
  tx->rel_ref("spawn_sshd");
  m->rel_ref("spawn_sshd");
  return port;
}

// main calls this with whatever the spawn returned. Only the four listed codes print something; a
// descriptor or another code matches no entry and passes silently.
void reportStartFailure(int code, const char* host) {
  struct Text {
    int code;
    const char* text;
  } texts[] = {
      {MPICH_STEP_TERMINATED, "%1$s: 2512-945 The step running on %2$s has already terminated.\n"},
      {MPICH_STEP_NOT_FOUND, "%1$s: 2512-944 The step to start was not found on %2$s.\n"},
      {MPICH_ALL_TASKS_STARTED, "%1$s: 2512-943 All tasks have already started on %2$s.\n"},
      {MPICH_NO_CONNECTION,
       "%1$s: 2512-942 A communication error occurred while trying to connect to Morv_startd on %2$s.\n"},
  };
  // Catalog numbers matched to texts by position: the first entry, MPICH_STEP_TERMINATED, uses 61
  // and the last, MPICH_NO_CONNECTION, uses 58. Reordering or extending one array means doing the
  // same to the other.
  const int numbers[] = {61, 60, 59, 58};
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    if (texts[i].code != code) continue;
    string msg;
    dprintfToBuf(msg, D_CATALOG, 21, numbers[i], texts[i].text, prog, host);
    fputs(msg.c_str(), stdout);
    fflush(stdout);
    mv_spawn_mpich_error(msg.c_str());
  }
}

}  // namespace

// Checks run from cheap to costly: program name, "kill", "-v", argument count, host, step and
// command text, and only then is a daemon contacted. sshd mode then prints a port and leaves; the
// task modes start the task and relay its output.
int main(int argc, char** argv) {
  SpawnMode mode = spawnMode(argv[0]);
  const char* slash = strrchr(argv[0], '/');
  prog = slash != nullptr ? slash + 1 : argv[0];
  // The command printer is not installed yet at this point, so the message goes straight to
  // standard error.
  if (mode == SPAWN_BAD_NAME) {
    fprintf(stderr, "%s: Binary is named incorrectly. It must be mvspawn or mvspawn.stdio.  Cannot continue!\n", prog);
    return 255;
  }
  install_command_printer(prog);
  // _exit may be called from a signal handler, unlike exit; it ends with status 1 and leaves
  // buffered stdio output unwritten.
  signal(SIGXCPU, [](int) { _exit(1); });
  signal(SIGXFSZ, [](int) { _exit(1); });

  std::vector<std::string> all(argv, argv + argc);
  // Comes before every other argument check, so "mvspawn node1 skill" ends with status 0 and
  // starts nothing.
  if (mentionsKill(all)) return 0;
  if (argc > 1 && strcmp(argv[1], "-v") == 0) {
    printVersionLine(prog);
    return 0;
  }
  // sshd mode without arguments passes here and fails in findHost instead, with status 255 rather
  // than 1.
  if (argc < 2 && mode != SPAWN_SSHD) {
    dprintfx(D_ALWAYS, "%s: Not enough arguments specified.  Cannot continue!\n", prog);
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  SpawnLine line;
  if (!findHost(args, mode, &line)) {
    dprintfx(D_ALWAYS, "%s: Error processing arguments.  Cannot continue!\n", prog);
    return 255;
  }
  for (const std::string& s : line.skipped) dprintfx(D_ALWAYS, "%s", s.c_str());
  const char* step = getenv("MORV_STEP_ID");
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "%s: MORV_STEP_ID is not set! Cannot continue!\n", prog);
    return 255;
  }
  std::string command;
  // In sshd mode the command stays empty and words after the host are not looked at.
  if (mode != SPAWN_SSHD && !commandText(line.rest, &command)) {
    dprintfx(D_ALWAYS, "%s: Error processing arguments.  Cannot continue!\n", prog);
    return 255;
  }
  dprintfx(D_ALWAYS, "%s - DEBUG - host: %s, step_id: %s COMMAND: %s\n", prog, line.host.c_str(), step,
           command.c_str());

  // open returns the lowest free descriptor. A result of 0 means standard input was closed, and
  // /dev/null is then kept there so that no later descriptor becomes 0, a value the relay
  // condition below does not accept. Any other number means 0 was taken, and the extra descriptor
  // is closed.
  int null = open("/dev/null", O_RDONLY);
  if (null < 0) {
    dprintfx(D_CATALOG | D_DAEMON, 30, 118,
             "%1$s: 2539-489 Unable to open /dev/null (errno = %2$d) to re-direct stdin. Continuing.\n", prog, errno);
  } else if (null == 0) {
    dprintfx(D_ALWAYS, "DEBUG: Consumed fd = %d.\n", 0);
  } else {
    close(null);
  }

  if (mode == SPAWN_SSHD) {
    int port = spawn_sshd(line.host.c_str(), step);
    dprintfx(D_ALWAYS, "%s - DEBUG - The sshd process is started on host %s, listening on port %d.\n", prog,
             line.host.c_str(), port);
    // The number is the whole of standard output, without a newline. Negative codes are printed
    // the same way and the status is still 0, so a caller must look at the number.
    printf("%d", port);
    fflush(stdout);
    dprintfx(D_ALWAYS, "%s - DEBUG - exiting for host %s!\n", prog, line.host.c_str());
    return 0;
  }

  // A failure here is explained and logged, but the run goes on to the spawn attempt.
  try {
    ApiProcess::create(1);
  } catch (MvError* e) {
    string text;
    e->explain(text);
    dprintfx(D_ALWAYS, "%s", text.c_str());
    delete e;
  }
  // One result carries two meanings: a positive value is the descriptor of the task's output, and
  // failure codes come back through the same int.
  int fd = mv_spawn_mpich_task(line.host.c_str(), step, command.c_str(), mode == SPAWN_TASK_STDIO ? 1 : 0);
  reportStartFailure(fd, line.host.c_str());
  dprintfx(D_ALWAYS, "%s - DEBUG - The remote process is started on host %s. The file descriptor is = %d.\n", prog,
           line.host.c_str(), fd);
  long bytes = fd > 0 ? transferToStdout(fd) : 0;
  dprintfx(D_ALWAYS, "%s - DEBUG - %ld bytes of std i/o received from host %s. The file descriptor is = %d.\n", prog,
           bytes, line.host.c_str(), fd);
  dprintfx(D_ALWAYS, "%s - DEBUG - exiting for host %s!\n", prog, line.host.c_str());
  // The status is 0 after a failed start too; the task's own exit status is not passed on.
  return 0;
}
