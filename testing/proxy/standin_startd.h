// A stand-in startd for mvspawn: answers SpawnMpichParallelTaskCmd (167)
// with a code (and, for a started task, the task's output), SpawnSSHDCmd
// (241) with a port, and records MpichErrorCmd (165). Listens on a loopback
// TCP port; the bytes are read and written here by hand from
// doc/wire-format.md and doc/proxies.md, not with the system's encoders.
#ifndef MORV_TESTING_PROXY_STANDIN_STARTD_H
#define MORV_TESTING_PROXY_STANDIN_STARTD_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StandinStartd {
 public:
  struct Request {
    unsigned word = 0;
    int version = -1;  // from the header
    std::string step, text;  // 167: step and command; 241: step; 165: the text
    int stdio = -1;
  };

  // 'code' answers every 167 (above 0: then 'output' follows); 'port'
  // answers every 241.
  StandinStartd(int code, const std::string& output, int port);
  ~StandinStartd();
  int port() const { return port_; }
  std::vector<Request> requests();

 private:
  void serve();
  void serveConnection(int c);

  int code_, sshd_port_;
  std::string output_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Request> requests_;  // guarded by lock_
  std::thread thread_;
};

#endif  // MORV_TESTING_PROXY_STANDIN_STARTD_H
