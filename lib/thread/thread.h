// Threads of a daemon: named threads started through the process's thread
// manager (the origin thread), the per-thread context that encoders read,
// the process-wide thread control, and signal handlers that run on a thread
// of their own rather than inside the interrupted code.
#ifndef MORV_LIB_THREAD_THREAD_H
#define MORV_LIB_THREAD_THREAD_H

#include <pthread.h>

// Attributes a thread is started with.
class ThreadAttrs {
 public:
  ThreadAttrs();
  ~ThreadAttrs();
  ThreadAttrs(const ThreadAttrs&) = delete;
  ThreadAttrs& operator=(const ThreadAttrs&) = delete;

  int flags;
  pthread_attr_t attr;
};

// What a new thread runs: one of three entry shapes and its arguments.
struct ThreadEntry {
  void (*fn1)(void*) = nullptr;
  void (*fn2)(void*, void*) = nullptr;
  void (*fn0)() = nullptr;
  void* arg1 = nullptr;
  void* arg2 = nullptr;
};

class Thread;

// The running threads started through the thread manager. Thread-safe.
class ThreadList {
 public:
  int count() const;
  void insert(Thread* t);
  void remove(Thread* t);

 private:
  mutable pthread_mutex_t mtx_ = PTHREAD_MUTEX_INITIALIZER;  // guards the list
  struct Link { Thread* t; Link* next; };
  Link* head_ = nullptr;
  int count_ = 0;
};

// One thread of the process. The origin thread stands for the main thread
// and, through its virtual start operation, creates every other one; a test
// or a program may install its own origin. A thread the manager did not
// start (for example one of a library) gets an object of its own the first
// time it asks for one, freed when it ends.
class Thread {
 public:
  virtual ~Thread();

  // Start a named thread running the entry. Non-negative (the new thread's
  // number) on success; -99 when the thread layer's limit is reached (no
  // message); another negative value, a negated error number, otherwise,
  // with a log line. On failure the caller keeps its arguments.
  static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flags, const char* name);
  static int start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flags,
                   const char* name);
  static int start(ThreadAttrs& attrs, void (*fn)(), int flags, const char* name);
  // The same with default_attrs.
  static int start(void (*fn)(void*), void* arg, int flags, const char* name);
  static int start(void (*fn)(void*, void*), void* arg1, void* arg2, int flags, const char* name);
  static int start(void (*fn)(), int flags, const char* name);

  // Makes the standard origin thread for the calling thread (the main
  // thread) unless one exists. start() does it when needed.
  static void initOrigin();

  // The calling thread's object; null when there is no origin thread.
  static Thread* getThread();

  // The calling thread's current transaction and remote machine, opaque
  // here. A setter returns the previous value, which the caller puts back.
  static void* txPtr();
  static void* txPtr(void* tx);
  static void* remoteMachine();
  static void* remoteMachine(void* machine);

  // The process-wide thread control: work that is not written to run
  // concurrently holds it. gainControl() returns 1 when it took the control,
  // 0 when the calling thread already held it; loseControl() returns 1 when
  // it gave it up, 0 when the thread did not hold it.
  static int gainControl();
  static int loseControl();
  static int hasControl();

  // Runs 'handler' on the process's signal thread whenever 'sig' arrives
  // (replacing an earlier handler of that signal). 0, or -1 when the signal
  // cannot be caught.
  static int register_signal_handler(int sig, void (*handler)(int));
  // Asks the origin thread to ignore the signal (SIGPIPE in the daemons).
  static void ignore_signal(int sig);

  static Thread* origin_thread;
  static ThreadAttrs default_attrs;
  static ThreadList active_thread_list;
  // Most threads started through the manager that may run at once; 0 for no
  // limit. Beyond it, start() answers -99.
  static int thread_limit;

  int id() const { return id_; }
  const char* name() const { return name_; }
  int flags() const { return flags_; }

 protected:
  Thread(int id, const char* name, int flags);

  // The origin thread's operations.
  virtual int start_thread(ThreadAttrs& attrs, const ThreadEntry& entry, int flags,
                           const char* name);
  virtual Thread* current_thread();
  virtual void do_ignore_signal(int sig);

 private:
  static int report_start(int rc, const char* signature);
  static void* run(void* self);

  int id_;
  int flags_;
  char name_[64];
  ThreadEntry entry_;
  // Owned by the thread itself; only it reads or writes them.
  void* tx_ptr_ = nullptr;
  void* remote_machine_ = nullptr;
  int has_control_ = 0;
};

#endif  // MORV_LIB_THREAD_THREAD_H
