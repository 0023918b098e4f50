// A stand-in starter: answers QueryUserEnvCmd (242) on a step's Unix-domain
// stream socket with a user name and an environment. The bytes are written
// here by hand from doc/wire-format.md (record marks, counted texts), not
// with the system's encoders, so a fault shared by both sides cannot pass.
// One thread accepts and answers; not thread-safe otherwise.
#ifndef MORV_TESTING_PROXY_STANDIN_STARTER_H
#define MORV_TESTING_PROXY_STANDIN_STARTER_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class StandinStarter {
 public:
  StandinStarter(const std::string& path, const std::string& user, const std::vector<std::string>& env);
  ~StandinStarter();
  bool listening() const { return fd_ >= 0; }
  // Requests answered so far, and the transaction words they carried.
  int answered() const { return answered_; }
  unsigned lastWord() const { return last_word_; }

  // The reply record of 242 for 'user' and 'env', as bytes.
  static std::string replyBytes(const std::string& user, const std::vector<std::string>& env);

 private:
  void serve();

  std::string path_, user_;
  std::vector<std::string> env_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<unsigned> last_word_{0};
  std::thread thread_;
};

#endif  // MORV_TESTING_PROXY_STANDIN_STARTER_H
