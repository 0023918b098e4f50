// The daemons a master starts on its node. One DaemonProcess per daemon
// the master wants running: it starts the child with its argument vector,
// watches it from a thread of its own, restarts it while the restart budget
// allows, and tells its host (the master) about deaths and about giving
// up. The master reaches it only through stop(), reconfigDaemon(),
// signal() and the restart counter; the daemon reaches the master only
// through DaemonHost.
//
// Thread-safety: _lock guards the run state (_runs_here, _restarts and
// the child's signals); take the master's daemon_list_lock first when both
// are held. The end event has a mutex of its own, taken last.
#ifndef MORV_MASTER_DAEMON_PROCESS_H
#define MORV_MASTER_DAEMON_PROCESS_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "lib/thread/process.h"
#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"

// Slots of the master's daemon table, in the order every walk takes them.
enum DaemonIndex {
  CM = 0,
  SCHEDD = 1,
  STARTD = 2,
  KBDD = 3,
  REGMGR = 4,
  RESD = 5,
  QRYHELPER = 6,
  MAX_DAEMON_COUNT = 7,
  // Not a slot: the starter is validated with the startd, never started.
  STARTER = 7,
};

// Why a daemon's supervision ended.
enum daemon_term_rc {
  MASTER_DIRECTED_TERMINATION = 0,  // the master stopped it
  INSUFFICIENT_MEMORY = 1,          // the child could not be started
  RESTARTS_EXCEEDED = 2,            // the restart budget is spent
  UNSPECIFIED_TERMINATION = 3,
};

// The configured program, log and core-dump directory of one daemon.
struct DaemonSettings {
  string name;
  string program;
  string log;
  string coredump_dir;
};

// What a daemon needs of the master that runs it.
class DaemonHost {
 public:
  virtual ~DaemonHost() {}
  // The settings of the daemon of 'index' (a DaemonIndex or STARTER).
  virtual DaemonSettings daemonSettings(int index) = 0;
  virtual string daemonCommDirectory() = 0;
  virtual int restartsPerHour() = 0;
  virtual int drainStartd() = 0;
  virtual const string& machineName() = 0;
  // Mails the obituary of a daemon that ended with wait status 'status'.
  virtual void obituary(int status, const string& name, const string& program, const string& log) = 0;
  // Mails that the daemon 'name' spent its restart budget.
  virtual void mail_exceeded_restarts_per_hour(const char* name) = 0;
  // The daemon's supervision ended for 'rc' other than a directed stop:
  // the master shuts down with a failure status.
  virtual void daemonGaveUp(const string& name, daemon_term_rc rc) = 0;
};

class DaemonProcess : public Process {
 public:
  // A new daemon of 'index' (0 to 6, or STARTER) with reference count 0;
  // null for any other index.
  static DaemonProcess* allocateDaemonProcess(int index, DaemonHost* host);
  // The argument vector of a daemon (argument 0 is 'name'): the startd's
  // "-f", ["-d"], ["-C" dir], "-c" comm; every other daemon's "-f", "-c"
  // comm, ["-C" dir].
  static std::vector<string> argumentVector(int index, const string& name, const string& comm,
                                            const string& coredump_dir, int drained);

  ~DaemonProcess() override;

  int index() const { return _index; }
  const string& name() const { return _name; }
  const string& executable() const { return _executable; }
  const string& log() const { return _log; }

  // Reads the settings and checks them: 1 when the program and the log are
  // configured and the program is executable, -1 (logged) otherwise. The
  // startd also needs a valid starter.
  virtual int validate();
  // validate() under the run-state lock, for a daemon that is running.
  int revalidate();
  // Starts the child: its process id, or -1.
  virtual int spawn();
  // In the child, when the program could not be executed.
  void exec_failure() override;
  void terminated() override;

  // References: the table, the stop list and the supervising thread each
  // hold one; the object deletes itself when the last goes.
  int get_ref(const char* label);
  int rel_ref(const char* label);
  int display_ref();
  // Waits up to 'ms' until the caller's reference is the only one left
  // (the supervising thread has returned); true when it is.
  bool waitSoleReference(int ms);

  // Starts the supervising thread named after the daemon; 0, or -1.
  int startDaemonThread();
  // The supervision loop (runs on that thread; public for tests).
  daemon_term_rc runDaemon();

  // SIGHUP to a running child.
  void reconfigDaemon();
  // 'sig' to a running child; 0 when sent.
  int signal(int sig);
  // Stops wanting the daemon: _runs_here 0 and SIGTERM to a running child.
  void stop();
  // Waits up to 'ms' for the end event; true when it is posted.
  bool waitEnded(int ms);
  void waitEnded();
  // After stop(): waits up to 'ms' for the child to end, then kills it
  // with SIGKILL and waits for that (logged).
  void stopAndWait(int ms);
  // The restart counter, lowered by the restart timer.
  void decrementRestarts();
  int restarts();
  int runsHere();
  // The process id of the running child, or -1.
  pid_t runningPid();
  // Number of children started so far.
  int starts() const { return _starts.load(); }

 protected:
  DaemonProcess(int index, DaemonHost* host);
  // Takes the settings of the daemon from the host.
  virtual void configParms();

  DaemonHost* const _host;
  const int _index;
  string _name;
  string _executable;
  string _log;
  string _coredumpdir = string("/tmp");
  std::mutex ref_lock;  // guards ref_count
  std::condition_variable ref_cv;  // over ref_lock: the count went down
  int ref_count = 0;
  Semaphore _lock;  // guards the run state below
  string _comm_directory;
  int _restarts_per_hour = 0;
  int _runs_here = 1;
  int _restarts = 0;
  int _start_drained = 0;  // the startd only
  std::atomic<int> _starts{0};

 private:
  void postEnded();
  void resetEnded();
  static void startDaemon(void* self);

  // The end event: posted while no child runs.
  std::mutex end_mtx;  // guards ended
  std::condition_variable end_cv;
  bool ended = true;
  // The argument vector of the last start; lives until the next.
  std::vector<string> argv_text;
  std::vector<char*> argv_ptrs;
};

#endif  // MORV_MASTER_DAEMON_PROCESS_H
