// Adapter heartbeat reception. Each startd sends, from each paired
// interface, a datagram beginning with the six bytes "MV_HB\n" to the
// region manager's heartbeat port; the source address names the interface.
// The listener thread only receives, checks and queues (address text,
// arrival second); the consumer thread takes the queue in batches (100 ms
// after the first arrival) and hands each batch to the daemon.
//
// Bounds: the queue holds at most kMaxQueued arrivals (further ones are
// dropped and counted); junk datagrams are logged at most once a minute
// per source, with the count dropped since, and at most 64 characters of
// their text. A socket that fails is reopened after a pause. Shutdown
// wakes both threads; nothing waits for a datagram.
// Thread-safety: start and stop from one thread; the queue has its lock.
#ifndef MORV_REGMGR_HEARTBEAT_RECEIVER_H
#define MORV_REGMGR_HEARTBEAT_RECEIVER_H

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern const char HEARTBEAT_STRING[];  // "MV_HB\n"

struct HeartbeatArrival {
  std::string address;
  time_t when;
};

class HeartbeatReceiver {
 public:
  enum { kMaxQueued = 1 << 20, kReadBytes = 128 };
  typedef std::function<void(const std::vector<HeartbeatArrival>&)> Consumer;
  typedef std::function<time_t()> Clock;

  HeartbeatReceiver() = default;
  ~HeartbeatReceiver();
  HeartbeatReceiver(const HeartbeatReceiver&) = delete;
  HeartbeatReceiver& operator=(const HeartbeatReceiver&) = delete;

  // Binds the datagram socket on 'port' (of 'family', AF_INET or AF_INET6:
  // on 'address' when given, else on any address) and starts both
  // threads. 0, or -1 when the socket cannot be opened (logged; nothing is
  // started).
  int start(int port, int family, Consumer consume, Clock clock, const std::string& address = std::string());
  void stop();
  int boundPort() const { return bound_port_; }

  // Whether a datagram of 'n' bytes is a heartbeat.
  static bool isHeartbeat(const char* data, size_t n);
  // Queues one arrival (the listener's step, also for tests and benches).
  void enqueue(const std::string& address, time_t when);

  // Counters.
  long long received() const { return received_.load(); }
  long long dropped() const { return dropped_.load(); }
  long long junk() const { return junk_.load(); }

 private:
  void listen();
  void consume();
  int openSocket();
  void logJunk(const std::string& from, const char* data, size_t n);

  int port_ = 0;
  int family_ = 0;
  std::string address_;  // "" for any
  std::atomic<int> fd_{-1};
  int bound_port_ = 0;
  int wake_[2] = {-1, -1};
  Consumer consumer_;
  Clock clock_;
  std::thread listener_, worker_;
  std::atomic<bool> stopping_{false};

  std::mutex queue_lock_;  // guards queue_
  std::condition_variable queued_;
  std::vector<HeartbeatArrival> queue_;

  std::mutex junk_lock_;                                           // guards junk_log_
  std::map<std::string, std::pair<time_t, long long> > junk_log_;  // source: last logged, dropped since

  std::atomic<long long> received_{0}, dropped_{0}, junk_{0};
};

#endif  // MORV_REGMGR_HEARTBEAT_RECEIVER_H
