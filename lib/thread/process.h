// Child processes: the arguments of one start, the Process object a daemon
// or command derives from, and the process manager that forks, executes and
// reaps children and tells their owners when they end.
#ifndef MORV_LIB_THREAD_PROCESS_H
#define MORV_LIB_THREAD_PROCESS_H

#include <sys/types.h>

#include "lib/thread/mutex.h"

class SynchronizationEvent;
class Process;

enum spawn_type_bit { SPAWNV = 1, SPAWNVE = 2, SPAWNVP = 4, SPAWNPENV = 8 };

// The arguments of one start. Holds the caller's arrays by pointer; they
// must live until the start call returns (the child is made before it does).
class ProcessArgs {
 public:
  ProcessArgs(int spawn_type, SynchronizationEvent* sync_event, int descriptor_count,
              int* descriptor_array, const char* command, char* const* arg_array,
              char* const* env_array)
      : _spawn_type(spawn_type), _spawn_rc(0), _sync_event(sync_event),
        _descriptor_count(descriptor_count), _descriptor_array(descriptor_array),
        _command(command), _arg_array(arg_array), _env_array(env_array) {}

  int spawnType() const { return _spawn_type; }
  int spawnReturn() const { return _spawn_rc; }
  SynchronizationEvent* syncEvent() const { return _sync_event; }
  int descriptorCount() const { return _descriptor_count; }
  int* descriptorArray() const { return _descriptor_array; }
  const char* command() const { return _command; }
  char* const* argArray() const { return _arg_array; }
  char* const* envArray() const { return _env_array; }

  int _spawn_type;                    // spawn_type_bit
  int _spawn_rc;                      // result of the start
  SynchronizationEvent* _sync_event;  // posted when the child ends; may be null
  // -1 keeps the parent's descriptors (those not marked close-on-exec).
  // Otherwise the child gets descriptor i from _descriptor_array[i] for i
  // below the count (-1 entries stay closed), and every other one is closed.
  int _descriptor_count;
  int* _descriptor_array;
  const char* _command;               // absolute program path
  char* const* _arg_array;            // argument vector, null-terminated
  char* const* _env_array;            // environment, null = inherit
};

// Forks, executes and reaps children. One per process, reached through
// ProcessQueuedInterrupt::process_manager. The framework's manager reaps on
// SIGCHLD, which it handles on the signal thread (Thread).
class ProcessMgr {
 public:
  ProcessMgr() : did_init(0) {}
  virtual ~ProcessMgr() {}
  // Once: registers the child-process handler for SIGCHLD.
  virtual void init();
  virtual void lock() { init(); }
  virtual void lock_in_destructor() {}
  virtual void unlock() {}
  virtual void ready() {}
  virtual int initial_code() { return 0; }
  // Starts the process with its current arguments: the child's process id,
  // or -1 when no child could be made.
  virtual int spawn(Process* p);
  virtual int fork(Process* p);
  // Tells the owner that the child ended: terminated(), the waiters of
  // Process::wait(), then the arguments' event. An override calls this one.
  virtual void post(Process* p);

  // Reaps every ended child of the registered processes; the SIGCHLD
  // handler calls it.
  static void reap();

 protected:
  int did_init;
};

// Class-wide access to the process manager.
class ProcessQueuedInterrupt {
 public:
  virtual ~ProcessQueuedInterrupt() {}
  static ProcessMgr* process_manager;  // the framework's manager unless replaced
};

// A child process. Subclasses override the hooks. Privilege changes for the
// child (set_credentials) are made in the child after fork, never in the
// parent. Thread-safe for one starter and any number of waiters.
class Process : public ProcessQueuedInterrupt {
 public:
  Process();
  // Stops watching the child (it is not killed).
  ~Process() override;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Replaces the current arguments by a SPAWNV record of 'path' and 'argv'
  // and starts the child; returns the manager's result (the child's process
  // id, or -1).
  int spawnv(const char* path, char* const* argv);
  // The same, with the event to post when the child ends.
  int spawnv(SynchronizationEvent* event, const char* path, char* const* argv);

  // The child's user, group and supplementary groups (copied), set in the
  // child after fork: groups, then group, then user. A child that cannot
  // set them ends with status 127 and runs nothing.
  int set_credentials(uid_t uid, gid_t gid, const gid_t* groups, int ngroups);

  // Blocks until the child has been reaped; returns its wait status, or -1
  // when no child is running or was started.
  int wait();

  // In the child: replaces the program image (execv, execve or execvp by
  // the spawn type). Returns only on failure.
  virtual void execIt();
  // In the parent, when no child could be made.
  virtual void init_failure() {}
  // In the child, after fork and the credential change, before execIt();
  // may call async-signal-safe functions only.
  virtual void initialize() {}
  // In the child, when execIt() returned.
  virtual void exec_failure() {}
  // On the reaping thread, once the child has ended. It may start the next
  // child, but must neither delete the object nor call wait().
  virtual void terminated() {}

  pid_t getpid() const { return pid; }
  int waitStatus() const { return wait_status; }
  ProcessArgs* args() const { return _args; }

 protected:
  friend class ProcessMgr;

  pid_t pid;            // -1 until started
  ProcessArgs* _args;   // owned
  Mutex mtx;            // guards running, wait_status and posting
  Condition cond;       // over mtx: the child ended or posting finished
  int running;          // a started child not yet reaped
  int wait_status;
  int posting;          // the reaper is telling this object
  int code;             // start code from the process manager
  // Credentials for the child.
  int set_ids;
  uid_t child_uid;
  gid_t child_gid;
  int child_ngroups;
  gid_t child_groups[64];

  // Registered processes, guarded by the manager's list lock.
  Process* wait_next;
  static Process* wait_list;
};

#endif  // MORV_LIB_THREAD_PROCESS_H
