// A stand-in for the peers the resource manager sends to: a local master
// (193), a schedd (210), an external scheduler (203 events, each
// answered with an int 0), a central manager (259 power states, 246
// energy information) and a
// daemon taking the master's switches (111, 112, 113, 145, each answered
// with an int 1). It listens on a loopback address and port of the
// test's choosing (port 0: any free port), reads every request the way the
// daemons' listeners do (a header with the transaction word, then the
// body), and records what arrived. Thread-safe; the accept thread ends with
// the object.
#ifndef MORV_TESTING_STANDINS_STANDIN_PEER_H
#define MORV_TESTING_STANDINS_STANDIN_PEER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class MvStream;

// A listening TCP socket on 'address':'port' (0: any free port), its bound
// port in 'bound_port'; the descriptor, or -1.
int listenOn(const std::string& address, int port, int* bound_port);
// Stops a listener started with listenOn: wakes its thread through the
// pipe 'wake', joins it and closes the socket and the pipe (each only when
// open).
void stopListener(std::thread& thread, int fd, const int wake[2]);
// The accept loop of a stand-in: serves each connection on listening
// socket 'fd' in turn with 'serve' (reads time out after 'read_timeout_s'
// seconds; the connection is closed after it), until the pipe end
// 'wake_fd' becomes readable.
void serveConnections(int fd, int wake_fd, int read_timeout_s, const std::function<void(int)>& serve);

class StandInPeer {
 public:
  struct Arrival {
    unsigned word = 0;   // the transaction word of the request
    int number = 0;      // its transaction number
    int event_type = -1; // 203: the event's kind
    std::string text;    // 203: the event's string payload (machine name), if any;
                         // 259: the nodes and states, "n1=8 n2=8";
                         // 246: the body's 32-bit words in hex, "00000001 414f...";
                         // 111, 112, 113, 145: the value switched to
  };

  // Listens on 'address' (numeric IPv4), port 'port'. Check ok().
  StandInPeer(const std::string& address, int port = 0);
  ~StandInPeer();
  StandInPeer(const StandInPeer&) = delete;
  StandInPeer& operator=(const StandInPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }

  std::vector<Arrival> arrivals();
  // Arrivals of transaction 'number'.
  int count(int number);
  // Events of kind 'event_type' among the 203 arrivals.
  int eventCount(int event_type);
  // Waits until 'cond' holds over the arrivals; false at the deadline.
  bool waitUntil(const std::function<bool(const std::vector<Arrival>&)>& cond, int timeout_ms);
  bool waitCount(int number, int n, int timeout_ms);
  bool waitEvent(int event_type, int n, int timeout_ms);

  // Reads the bodies of transaction 'number' with 'reader' (before the
  // first request comes): what it puts in its text becomes the arrival's
  // text; false drops the connection. The rest of the record is skipped
  // afterwards; such a transaction gets no answer.
  void setReader(int number, std::function<bool(MvStream&, std::string&)> reader);

  // Registers the event and machine classes with the context factory so
  // that events can be decoded; called by the constructor.
  static void registerDecoders();

 private:
  void run();
  void serve(int c);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::string address_;
  std::mutex mu_;  // guards arrivals_
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  std::vector<std::pair<int, std::function<bool(MvStream&, std::string&)>>> readers_;  // guarded by mu_
  std::thread thread_;
};

#endif  // MORV_TESTING_STANDINS_STANDIN_PEER_H
