// A stand-in for the daemon end of the administrators' requests
// (doc/admin-commands.md): a master or schedd answering a control request
// (71, ControlCmd), and a schedd answering a history request (49,
// GetHistoryCmd) and taking moved job records (143, MoveJobCmd). It
// listens on a loopback address, reads each request as the daemons do,
// answers as it was told, and records what arrived.
// Thread-safe; the accept thread ends with the object.
#ifndef MORV_TESTING_ADMIN_STANDIN_MASTER_H
#define MORV_TESTING_ADMIN_STANDIN_MASTER_H

#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MvStream;

class StandInMaster {
 public:
  struct Arrival {
    unsigned word = 0;
    int number = 0;
    int type = -1;                   // the control type
    std::vector<std::string> words;  // the control words
    std::string user;                // the user the request names
    bool credential = false;         // a credential element came with it
    int reservation = -1;            // 49: the history asked for
    std::string job;                 // 143: the job's identifier
    std::string record;              // 143: the job's record
  };

  // Listens on 'address' (numeric IPv4), 'port' (0: any free port).
  StandInMaster(const std::string& address, int port = 0);
  ~StandInMaster();
  StandInMaster(const StandInMaster&) = delete;
  StandInMaster& operator=(const StandInMaster&) = delete;

  // One stand-in on each of 'addresses', all on one port, free on every
  // address and away from the ports of outgoing connections (another port
  // is tried should a test running meanwhile take it first); none when no
  // port serves them all.
  static std::vector<std::unique_ptr<StandInMaster>> onOnePort(const std::vector<std::string>& addresses);

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // The answer to the next requests (0: done).
  void answer(int value) { answer_ = value; }
  // The answer to history requests: the code, and for 1 the file's bytes.
  void history(int code, const std::string& bytes);
  // Job identifiers whose moved records are refused (answered with 1).
  void refuseJob(const std::string& job);

  std::vector<Arrival> arrivals();
  bool waitArrivals(size_t n, int timeout_ms);

 private:
  void run();
  void serve(int c);
  void serveSchedd(MvStream& s, Arrival& a);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> answer_{0};
  std::mutex mu_;  // guards arrivals_
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  int history_code_ = 1;         // guarded by mu_
  std::string history_;          // guarded by mu_
  std::vector<std::string> refused_;  // guarded by mu_
  std::thread thread_;
};

#endif  // MORV_TESTING_ADMIN_STANDIN_MASTER_H
