// One listening socket of a daemon and the thread that accepts on it. The
// framework's listener thread opens the socket, reports the result through
// the process's handleOpenReturn hook, then accepts (a stream listener with
// its connection workers, net_process.h) until it is woken to stop.
// Thread-safety: activate/deactivate/waitTillInactive/
// wakeUpListenThread may be called from any thread; the socket itself is
// used only by the listener thread.
#ifndef MORV_LIB_FWORK_LISTEN_INFO_H
#define MORV_LIB_FWORK_LISTEN_INFO_H

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"

class MvStream;

#ifndef MORV_SECURITY_METHOD_T
#define MORV_SECURITY_METHOD_T
enum SecurityMethod_t { SEC_NOT_SET = 0, SEC_SSL = 4 };
#endif

// A listening descriptor: family, type and, for a Unix socket, its path
// (unlinked when the socket is closed).
class ListenSocket {
 public:
  ListenSocket(int fd, int family, SocketType type, const string& path = string())
      : fd_(fd), family_(family), type_(type), path_(path) {}
  ~ListenSocket() { close(); }
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  void close();
  int fd() const { return fd_; }
  int family() const { return family_; }
  SocketType type() const { return type_; }

 private:
  int fd_;
  int family_;
  SocketType type_;
  string path_;
};

class ListenInfo {
 public:
  explicit ListenInfo(const string& id = string(), SocketType type = SockStream);
  ListenInfo(const ListenInfo&) = delete;
  ListenInfo& operator=(const ListenInfo&) = delete;
  virtual ~ListenInfo();

  // Closes the socket when there is one; the record stays.
  virtual void close();
  // A stream connected to this listener from inside the process; none here.
  virtual MvStream* localConnect() { return nullptr; }
  virtual const string& identity() { return _id; }

  // The listener thread marks itself running and done.
  void activate();
  void deactivate();
  ListenSocket* getSocket() const { return socket; }
  void setSocket(ListenSocket* s) { socket = s; }
  SecurityMethod_t securityMethod() const { return security_method; }
  void setSecurityMethod(SecurityMethod_t m) { security_method = m; }
  // Set by the listener thread as it starts; read from other threads (a
  // listener's open hook asks whether it runs on one of them).
  void setThreadId(pthread_t t, int mv) {
    std::lock_guard<std::mutex> hold(stateLock);
    thread_id = t;
    mv_thread_id = mv;
  }
  pthread_t threadId() const {
    std::lock_guard<std::mutex> hold(stateLock);
    return thread_id;
  }
  int MVthreadId() const {
    std::lock_guard<std::mutex> hold(stateLock);
    return mv_thread_id;
  }
  SocketType socketType() const { return sockType; }
  // Waits until the listener thread has ended (at once when it never ran).
  // A stream listener's thread ends after its connection workers: no
  // connection of it is served once this returns.
  void waitTillInactive();
  // Makes the listener thread stop accepting and end; connections still
  // waiting are closed and those being served are woken from their reads.
  void wakeUpListenThread();
  // The listener thread's poll target for the wake-up: read end of a pipe,
  // never read, so that it stays ready for every thread that waits on it.
  int wakeFd() const { return wakePipe[0]; }
  bool stopRequested();

 protected:
  ListenSocket* socket = nullptr;
  int thread_state = 1;
  pthread_t thread_id{};
  int mv_thread_id = -1;
  string _id;
  SecurityMethod_t security_method = SEC_NOT_SET;
  SocketType sockType;

 private:
  mutable std::mutex stateLock;  // guards active, stop, thread_id and mv_thread_id
  std::condition_variable inactive;
  bool active = false;
  bool stop = false;
  int wakePipe[2] = {-1, -1};
};

// A listener on an Internet service port. Port 0 asks the system for an
// ephemeral port; boundPort() gives the one in use once open.
class InetListenInfo : public ListenInfo {
 public:
  explicit InetListenInfo(SocketType type = SockStream, SocketFamily family = AfInet);
  ~InetListenInfo() override;

  // Stores the port and the service name; call before the thread starts.
  void setService(int port, const string& name);
  int port() const { return portNumber; }
  const string& service() const { return serviceName; }
  SocketFamily family() const { return sockFamily; }
  // The address to bind; "127.0.0.1"-style text, empty for any address.
  void setBindAddress(const string& a) { bindAddress = a; }
  const string& getBindAddress() const { return bindAddress; }
  int boundPort();
  void setBoundPort(int p);
  // The address buffer of the service port (malloc'ed, owned).
  void* addressBuffer() const { return addr; }

 private:
  SocketFamily sockFamily;
  int portNumber = 0;
  string serviceName;
  string bindAddress;
  void* addr = nullptr;
  std::mutex portLock;  // guards bound
  int bound = 0;
};

// A listener on a Unix-domain path.
class UnixListenInfo : public ListenInfo {
 public:
  UnixListenInfo(const string& path, SocketType type = SockStream)
      : ListenInfo(string("path ") + path, type), sockPath(path) {}
  const string& path() const { return sockPath; }

 private:
  string sockPath;
};

#endif  // MORV_LIB_FWORK_LISTEN_INFO_H
