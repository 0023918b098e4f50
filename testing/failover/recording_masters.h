// Stand-in masters that record the manager notices they are sent: one
// listening socket per emulated master (its own loopback address, the
// masters' stream port), all served by one event thread, with a few
// reader threads for the accepted connections. Each transaction read is
// recorded with the machine it was sent to, its number and the name it
// carries. A stand-in tells the master under test its protocol version by
// connecting from its own address and sending a header with that version
// and the end of transmission, as any master's first request would.
// Thread-safety: every operation may be called from any thread.
#ifndef MORV_TESTING_FAILOVER_RECORDING_MASTERS_H
#define MORV_TESTING_FAILOVER_RECORDING_MASTERS_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MasterRecord {
  std::string machine;  // the stand-in that received it
  int number;           // the transaction number
  std::string name;     // the host name the body carries
};

class RecordingMasters {
 public:
  explicit RecordingMasters(int readers = 8);
  ~RecordingMasters();
  RecordingMasters(const RecordingMasters&) = delete;
  RecordingMasters& operator=(const RecordingMasters&) = delete;

  // Listens for 'machine' on 'address':'port'; false when it cannot bind.
  // Call before start().
  bool add(const std::string& machine, const std::string& address, int port);
  void start();
  void stop();

  std::vector<MasterRecord> records() const;
  size_t count() const;
  // Waits until at least 'n' transactions were recorded; false at the
  // deadline.
  bool waitCount(size_t n, int timeout_ms) const;
  // The most connections open at once.
  int peakConnections() const { return peak_.load(); }

  // Connects from 'from' (a privileged port, as a daemon does) to the
  // master at 'to':'port' and sends an end of transmission whose header
  // carries 'version'; true when written and the master has closed the
  // connection, that is, once it has recorded the version.
  static bool tellVersion(const std::string& from, const std::string& to, int port, int version);

 private:
  struct Listener {
    std::string machine;
    int fd;
  };
  void events();
  void read(int fd, const std::string& machine);
  void readers();

  std::vector<Listener> listeners_;  // fixed once started
  int epoll_ = -1;
  int wake_ = -1;  // eventfd that ends the event thread
  std::thread event_thread_;
  std::vector<std::thread> reader_threads_;
  const int reader_count_;

  mutable std::mutex lock_;  // guards everything below
  mutable std::condition_variable changed_;
  std::deque<std::pair<int, std::string>> accepted_;
  std::vector<MasterRecord> records_;
  bool stopping_ = false;
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
};

#endif  // MORV_TESTING_FAILOVER_RECORDING_MASTERS_H
