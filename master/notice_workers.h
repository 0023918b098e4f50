// A bounded set of worker threads for the master's failover work that may
// wait: the manager change fan-outs with their version waits, the
// per-region notification tasks and the stop of a given-up manager daemon.
// Tasks run in arrival order on at most 'limit' threads, which are started
// on demand and joined by stop() or the destructor; a listener or timer
// thread only queues a task and never waits for it.
// Thread-safety: every operation may be called from any thread; stop() must
// not be called from a worker.
#ifndef MORV_MASTER_NOTICE_WORKERS_H
#define MORV_MASTER_NOTICE_WORKERS_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class NoticeWorkers {
 public:
  explicit NoticeWorkers(int limit = 8);
  NoticeWorkers(const NoticeWorkers&) = delete;
  NoticeWorkers& operator=(const NoticeWorkers&) = delete;
  ~NoticeWorkers();

  // Queues 'task'; false (task dropped) once stop() has begun.
  bool run(std::function<void()> task);
  // The most threads used from now on (at least 1); running threads are
  // not ended by a lower limit.
  void setLimit(int limit);
  // Runs the queued tasks to their end, then joins every thread. Tasks
  // queued meanwhile by running tasks are still run.
  void stop();

  // Observers for tests and benchmarks.
  int threads() const;
  int peakThreads() const;
  // Waits until no task is queued or running (a test's quiet point).
  void drain();

 private:
  void work();

  mutable std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  int limit_;
  int waiting_ = 0;  // threads waiting for a task
  int busy_ = 0;     // threads running a task
  int peak_ = 0;
  bool stopping_ = false;
};

#endif  // MORV_MASTER_NOTICE_WORKERS_H
