// A stand-in for the daemon end of a control request (transaction 71,
// ControlCmd): a master, or a schedd for a purge. It listens on a
// loopback address, reads each request as the daemons do (the header, the
// control parameters, the credential element), answers with the int it
// was told to give and the end of the record, and records what arrived.
// Thread-safe; the accept thread ends with the object.
#ifndef MORV_TESTING_ADMIN_STANDIN_MASTER_H
#define MORV_TESTING_ADMIN_STANDIN_MASTER_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StandInMaster {
 public:
  struct Arrival {
    unsigned word = 0;
    int number = 0;
    int type = -1;                   // the control type
    std::vector<std::string> words;  // the control words
    std::string user;                // the user the request names
    bool credential = false;         // a credential element came with it
  };

  // Listens on 'address' (numeric IPv4), 'port' (0: any free port).
  StandInMaster(const std::string& address, int port = 0);
  ~StandInMaster();
  StandInMaster(const StandInMaster&) = delete;
  StandInMaster& operator=(const StandInMaster&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // The answer to the next requests (0: done).
  void answer(int value) { answer_ = value; }

  std::vector<Arrival> arrivals();
  bool waitArrivals(size_t n, int timeout_ms);

 private:
  void run();
  void serve(int c);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> answer_{0};
  std::mutex mu_;  // guards arrivals_
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

#endif  // MORV_TESTING_ADMIN_STANDIN_MASTER_H
