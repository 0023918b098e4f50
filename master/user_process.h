// The outside tools the master runs for a job's owner (the checkpoint,
// migration and resume tools): MasterUserProcess, the child process run
// with the owner's identity, and the master's list of those that run.
//
// A tool is started from an absolute path with an argument vector, never
// through a shell, with its three standard streams on pipes whose other
// ends the master keeps. Everything the child needs (argument vector,
// environment, the owner's uid, gid and groups, the texts of its failure
// messages) is prepared in the parent before the fork: the child of a
// threaded daemon only changes its process group and identity (groups,
// group, then user) and executes the tool.
//
// Thread-safety: a process object is reference counted (get_ref/rel_ref,
// deleted at 0); its start belongs to one thread, kill() and the getters
// may be called from any. UserProcessList is guarded by its lock: read
// for lookups, write for insertion and removal; nothing else is taken
// while it is held.
#ifndef MORV_MASTER_USER_PROCESS_H
#define MORV_MASTER_USER_PROCESS_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "lib/api/common/credential.h"
#include "lib/thread/process.h"
#include "lib/thread/sync_event.h"
#include "lib/thread/thread_annotations.h"
#include "lib/util/mvstring.h"
#include "lib/util/ui_list.h"

class Machine;
class OutboundTransAction;

class MasterUserProcess : public Process {
 public:
  enum process_type { GENERAL = 0, VKCR_CHECKPOINT = 1 };

  // Holds a labelled reference on 'credential' (may be null: the tool then
  // fails in the child, as for an unknown user). 'cmd_name' names the
  // program in the child's messages; 'id' is the job step it works for.
  MasterUserProcess(Credential* credential, const string& cmd_name, const string& id);
  ~MasterUserProcess() override;

  // Starts 'path' (absolute) with 'argv' (argv[0] first), each element one
  // argument, as the credential's user. On success 0 and fds[0] the
  // write end of the child's standard input, fds[1] and fds[2] the read
  // ends of its standard output and error (the caller closes them).
  // Otherwise an error code, with errno set, and no descriptor open.
  // 'done' is posted when the child has ended (may be null; wait() works
  // either way).
  int open(SynchronizationEvent* done, int fds[3], const char* path, const std::vector<std::string>& argv);
  // Signals the child while it runs; 0, or -1 when none runs.
  int kill(int sig);

  // In the child: own process group, MV_VKCR_LOG, then the owner's
  // groups and identity; on a failure the reason on standard error and
  // exit status 1.
  void initialize() override;
  // In the child when the program cannot be executed.
  void exec_failure() override;

  virtual process_type type() const { return GENERAL; }

  int get_ref(const char* label);
  int rel_ref(const char* label);
  int display_ref();

  const string& id() const { return _id; }
  const string& name() const { return cmdName; }
  // The checkpoint log the child names in MV_VKCR_LOG ("<dir>/ckptlog.<pid>")
  // when the environment has none; empty (the default): not set.
  void setCheckpointLogDir(const std::string& dir) { ckpt_log_dir = dir; }

 protected:
  Credential* _credential;
  string cmdName;
  string _id;
  Semaphore ref_lock{1, 0, SEM_DEFAULT};  // guards ref_count
  int ref_count GUARDED_BY(ref_lock) = 0;

 private:
  // Prepared by open() for the child.
  void prepareIdentity();
  void prepareEnvironment();
  std::string ckpt_log_dir;
  std::vector<std::string> arg_store;
  std::vector<char*> arg_ptrs;
  std::vector<char*> env_ptrs;
  std::vector<char> log_var;  // "MV_VKCR_LOG=<dir>/ckptlog." with room for the pid
  size_t log_var_len = 0;
  uid_t run_uid = 0;
  gid_t run_gid = 0;
  std::vector<gid_t> run_groups;
  std::string identity_error;  // non-empty: the child reports it and ends
  std::string groups_error, gid_error, uid_error, regained_error, exec_error;
  std::vector<std::string> errno_texts;
  int child_fds[3] = {-1, -1, -1};
};

// The form used for all three tools.
class MasterUserVkcrCheckpointProcess : public MasterUserProcess {
 public:
  using MasterUserProcess::MasterUserProcess;
  process_type type() const override { return VKCR_CHECKPOINT; }
  // Set by an abort order that says the soft time limit was exceeded.
  std::atomic<bool> soft_limit_exceeded{false};
};

// The tools that run. Holds one reference on each entry.
class UserProcessList {
 public:
  UserProcessList() = default;
  UserProcessList(const UserProcessList&) = delete;
  UserProcessList& operator=(const UserProcessList&) = delete;
  ~UserProcessList();

  // Appends 'p' with the list's reference (taken here).
  void add(MasterUserProcess* p);
  // Takes 'p' off and releases the list's reference with 'label'; false
  // when it was not listed.
  bool remove(MasterUserProcess* p, const char* label);
  // Takes off the first checkpoint-tool entry of step 'id' and releases
  // the list's reference with 'label'; false when there is none.
  bool removeTool(const string& id, const char* label);
  // Runs 'f' under the read lock on the first checkpoint-tool entry of
  // step 'id'; false when there is none.
  bool withTool(const string& id, const std::function<void(MasterUserVkcrCheckpointProcess&)>& f);
  // SIGTERM to every listed process, in list order, each logged with
  // 'who'; they are not waited for.
  void terminateAll(const char* who);
  int size();

  // The threads that run tools: counted from before their start to their
  // very end, so that the daemon does not end under them.
  void runnerStarted();
  void runnerEnded();
  // Waits up to 'ms' for every runner to end; false when some still run.
  bool waitRunners(int ms);
  // Signals every listed process.
  void signalAll(int sig);

  Semaphore user_process_list_lock{1, 0, SEM_DEFAULT};
  UiList<MasterUserProcess> user_process_list GUARDED_BY(user_process_list_lock);

 private:
  std::mutex runners_lock;  // guards runners
  std::condition_variable runners_done;
  int runners = 0;
};

// What the tool runners need of the master. Tests give fakes.
class UserToolHost {
 public:
  virtual ~UserToolHost() = default;
  // The directory of the configured starter program, where the tools are.
  virtual std::string toolDirectory() = 0;
  // The cluster's log directory.
  virtual std::string logDirectory() = 0;
  // The machine of the configuration named 'name', or null.
  virtual Machine* machineNamed(const string& name) = 0;
  // This node's machine.
  virtual Machine* localMachine() = 0;
  virtual UserProcessList& userProcesses() = 0;
  // Put 'tx' on the queue to that daemon of 'm'; the queue owns it then
  // (released at once when it cannot be queued).
  virtual void queueStartd(Machine* m, OutboundTransAction* tx) = 0;
  virtual void queueSchedd(Machine* m, OutboundTransAction* tx) = 0;
};

// A text read from a tool is looked at in pieces of this size.
constexpr int kToolReadSize = 8192;

// Whether 'word' may go into a tool's argument vector: it must not begin
// with "-", or the tool would read it as an option.
bool safeToolArgument(const string& word);

// Reads a tool's standard output 'out' and standard error 'err' until
// both have ended, in pieces of at most kToolReadSize bytes, giving each
// piece to 'on_out' or 'on_err' as it comes (both streams are drained,
// so a tool that fills one pipe while the other is idle cannot block).
// A failed wait ("select for <program> stdio returns ...") or a failed
// read ("An I/O error occured") is logged with 'step' and ends the
// reading; the result is then false. The descriptors stay open.
bool readToolOutput(int out, int err, const char* step, const char* program,
                    const std::function<void(const std::string&)>& on_out,
                    const std::function<void(const std::string&)>& on_err);

// The directory part of 'path' ("." when it has none).
std::string directoryOf(const std::string& path);

#endif  // MORV_MASTER_USER_PROCESS_H
