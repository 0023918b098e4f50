// A stand-in peer for outbound tests: listens on a loopback port (IPv4 or
// IPv6) or a Unix path, closes the first 'refuse' connections at once, and
// on the others reads requests (header, one int) and answers each with one
// int ack (the value + 1), until the sender ends the transmission. Records
// what arrived. Thread-safe; the accept thread ends with the object.
#ifndef MORV_TESTING_STAND_IN_LISTENER_H
#define MORV_TESTING_STAND_IN_LISTENER_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StandInListener {
 public:
  enum Family { INET, INET6, UNIX };
  struct Arrival {
    unsigned word;
    int value;
  };

  // 'path' is used for UNIX only. Check ok() after construction.
  StandInListener(Family f, int refuse, const std::string& path = std::string());
  ~StandInListener();
  StandInListener(const StandInListener&) = delete;
  StandInListener& operator=(const StandInListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }

  int connections();
  std::vector<Arrival> arrivals();
  int endsOfTransmission();
  // Waits until at least 'n' requests arrived; false at the deadline.
  bool waitArrivals(size_t n, int timeout_ms);
  bool waitConnections(int n, int timeout_ms);

 private:
  void run();
  void serve(int c);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  int refuse_;
  std::string path_;
  std::mutex mu_;  // guards the counts and arrivals
  std::condition_variable changed_;
  int connections_ = 0;
  int eots_ = 0;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

#endif  // MORV_TESTING_STAND_IN_LISTENER_H
