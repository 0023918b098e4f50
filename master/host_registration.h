// The registration of the nodes a configuration host serves: each node that
// fetched its configuration (RawCfgCmd) gets a row in the configuration
// database's registered hosts, and loses it when it deregisters
// (DeregisterHostCmd). Requests are queued by the transactions and executed
// in arrival order by one registration thread, each in a database
// transaction of its own, so that a slow or absent database never holds a
// connection worker.
//
// A request is never lost: when no connection can be had, or a call or its
// commit fails, the failed request and those behind it stay queued in their
// order (a deregistration never overtakes the registration before it) and
// are tried again after a delay that doubles up to a bound, with a log line
// each time. A connection whose call failed is closed, never used again.
//
// Thread-safety: queue() may be called from any thread; the database work
// runs on the registration thread without the lock.
#ifndef MORV_MASTER_HOST_REGISTRATION_H
#define MORV_MASTER_HOST_REGISTRATION_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "lib/util/mvstring.h"

enum MvRegistrationType_t { MV_REGISTER_HOST = 0, MV_DEREGISTER_HOST = 1 };

// One queued request: register or deregister '_reg_host'.
class RegRequest {
 public:
  RegRequest(MvRegistrationType_t type, const string& host) : _reg_type(type), _reg_host(host) {}
  virtual ~RegRequest() {}

  MvRegistrationType_t _reg_type;
  string _reg_host;
};

// A piece of database work on one connection, with auto-commit off.
class RegistrationSession {
 public:
  virtual ~RegistrationSession() {}
  // Calls the procedure of 'r' with 'config_host' as the registering host;
  // 'call' receives the call as a text for log lines. 0, or the non-zero
  // status of the database library.
  virtual int execute(const RegRequest& r, const string& config_host, string* call) = 0;
  virtual int commit() = 0;
  virtual void rollback() = 0;
  // The session's connection is not to be used again: the destructor then
  // closes it instead of giving it back to the pool.
  virtual void discard() = 0;
};

// Where sessions come from.
class RegistrationStore {
 public:
  virtual ~RegistrationStore() {}
  // A session on a free connection, or null when none can be had now.
  virtual std::unique_ptr<RegistrationSession> open() = 0;
};

// The store of the process's connection pool: SPMVR_RegisterHost(host,
// config host) and SPMVR_DeregisterHost(host), their values bound as
// parameters (stored procedures on PostgreSQL, the same statements on
// SQLite).
class PoolRegistrationStore : public RegistrationStore {
 public:
  std::unique_ptr<RegistrationSession> open() override;
};

class HostRegistrar {
 public:
  // Timing of the waits: between two tries of a checkout, and the first
  // and largest delay before queued requests are tried again.
  struct Timing {
    int checkout_wait_ms = 1000;
    int checkout_tries = 5;
    int retry_first_ms = 1000;
    int retry_max_ms = 60000;
  };

  // 'store' stays the caller's and must outlive the registrar;
  // 'config_host' is this master's host name.
  HostRegistrar(RegistrationStore* store, const string& config_host);
  HostRegistrar(RegistrationStore* store, const string& config_host, const Timing& timing);
  // Stops the registration thread and waits for it; requests still queued
  // are logged and dropped (the process is ending).
  ~HostRegistrar();
  HostRegistrar(const HostRegistrar&) = delete;
  HostRegistrar& operator=(const HostRegistrar&) = delete;

  // Queue a request for 'host'.
  void requestHostRegistration(const string& host);
  void requestHostDeregistration(const string& host);
  // Appends 'r' (taking it) and makes sure a registration thread runs.
  void queueRegistrationRequest(RegRequest* r);

  // Requests queued or being executed.
  int pending();
  // Waits until nothing is pending and no thread runs; false at the
  // deadline.
  bool waitIdle(int timeout_ms);
  // Registration threads started so far.
  int threadsStarted();

 private:
  // Called with lock_ held.
  void startHostRegistrationThread();
  static void runHostRegistrationThread(void* self);
  void hostRegistrationThread();
  // A session, trying 'checkout_tries' times; null when stopping or none.
  std::unique_ptr<RegistrationSession> checkout();
  // Waits 'ms' unless stopping; false when stopping.
  bool pause(int ms);
  // Puts 'local' back at the front of the queue, in its order.
  void requeue(std::deque<std::unique_ptr<RegRequest>>* local);

  // Constant after construction.
  RegistrationStore* store_;
  string config_host_;
  Timing timing_;

  std::mutex lock_;  // the registration lock: guards everything below
  std::condition_variable changed_;
  std::deque<std::unique_ptr<RegRequest>> _reg_request_queue;
  int _registration_threadId = -1;
  int executing_ = 0;  // requests taken by the thread, not yet done
  int started_ = 0;
  bool stopping_ = false;
};

#endif  // MORV_MASTER_HOST_REGISTRATION_H
