// A stand-in schedd for the user file proxy: starts mvuserproxy with pipes
// on its descriptors 0 and 1 and speaks the pipe protocol of
// doc/proxies.md. The bytes are written and read here by hand from
// doc/wire-format.md (record marks, XDR ints and texts, element kinds), not
// with the system's encoders, so a fault shared by both sides cannot pass.
// Every read has a deadline, so a silent proxy fails the test instead of
// hanging it. Not thread-safe.
#ifndef MORV_TESTING_PROXY_STANDIN_SCHEDD_H
#define MORV_TESTING_PROXY_STANDIN_SCHEDD_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace schedd_bytes {
// XDR items.
std::string xint(int32_t v);
std::string xtext(const std::string& s);
// Vector<string>: int count, int increment (5), each text.
std::string stringVector(const std::vector<std::string>& v);
// A Credential element: kind 18, items 18001 name, 18002 uid, 18003 gid,
// 18004 groups (string list of decimal gids), end tag 0.
std::string credential(const std::string& user, int uid, int gid, const std::vector<int>& groups);
// A file's contents as the piped-file transfer sends them: int 1 and a
// byte buffer per piece of at most 4096 bytes, then int 0.
std::string pipedFile(const std::string& contents);
// The same for a sender that failed: int -1 and the reason.
std::string pipedFailure(const std::string& why);
}  // namespace schedd_bytes

// Reads XDR items from a record's bytes; every read past the end fails.
class RecordReader {
 public:
  explicit RecordReader(std::string b) : bytes(std::move(b)) {}
  bool readInt(int32_t& v);
  bool readText(std::string& s);
  // Contents of a piped file (see pipedFile); false on a malformed one.
  bool readPipedFile(std::string& contents);
  bool atEnd() const { return at == bytes.size(); }
  size_t left() const { return bytes.size() - at; }

 private:
  std::string bytes;
  size_t at = 0;
};

class StandinSchedd {
 public:
  // Starts 'path' with 'args' and the environment 'env' ("NAME=value"
  // entries; empty keeps none). Its standard error goes to 'log_path'.
  StandinSchedd(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& log_path);
  ~StandinSchedd();  // kills the proxy when it is still running

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes 'body' as one record (one last fragment); false when the pipe failed.
  bool writeRecord(const std::string& body);
  // Reads the next record into 'body'; false at end of data or after
  // 'wait_ms' without a whole record.
  bool readRecord(std::string& body, int wait_ms = 20000);
  // Reads one record holding exactly one int.
  bool readIntRecord(int32_t& v, int wait_ms = 20000);
  // Closes the pipe to the proxy.
  void closeInput();
  // Waits for the proxy to end: its exit status, or -1 (killed first) when
  // it did not end within 'wait_ms' or ended by a signal.
  int waitExit(int wait_ms = 20000);
  // Sends a signal to the proxy.
  void signal(int sig);
  // Whether the proxy is still running.
  bool running();

 private:
  bool fill(size_t need, int wait_ms);

  pid_t pid_ = -1;
  int to_ = -1;    // proxy's descriptor 0
  int from_ = -1;  // proxy's descriptor 1
  std::string in_;
  int status_ = -2;
};

#endif  // MORV_TESTING_PROXY_STANDIN_SCHEDD_H
