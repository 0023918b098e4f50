/*
 * Accepts connections on a background thread, decodes each request by its transaction number and
 * keeps a record of it for the test to inspect. The constructor opens the socket and the wake pipe
 * and starts the thread, which hands one connection at a time to serve. There each request becomes
 * an Arrival, appended under mu_ and announced through changed_. The counting and waiting methods
 * run on the test's thread and read that same list. The destructor wakes the thread through the
 * pipe and joins it before the descriptors are closed.
 */
#include "testing/standins/standin_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "lib/config/mv_machine.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/eventually.h"

void StandInPeer::registerDecoders() {
  static std::once_flag once;
  // Several peers may be built in one process, even from different threads, but the allocators are
  // registered a single time.
  std::call_once(once, [] {
    MvMachine::register_allocators();
    register_rm_event_allocators();
    register_job_allocators();
  });
}

int listenOn(const std::string& address, int port, int* bound_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound_port != nullptr) *bound_port = ntohs(a.sin_port);
  return fd;
}

StandInPeer::StandInPeer(const std::string& address, int port) : address_(address) {
  registerDecoders();
  int fd = listenOn(address, port, &port_);
  if (fd < 0) return;
  if (pipe(wake_) != 0) {
    close(fd);
    return;
  }
  // fd_ is set only once both the socket and the pipe exist, so ok() stays false after a failure.
  // It must be set before the thread starts, because run reads it.
  fd_ = fd;
  thread_ = std::thread([this] { run(); });
}

void stopListener(std::thread& thread, int fd, const int wake[2]) {
  // An open fd stands for a running thread here; joining a thread that never started would throw.
  if (fd >= 0) {
    char b = 0;
    // Nobody reads this byte, so the pipe stays readable and the stop request is seen even if the
    // thread is busy serving when it is written.
    if (write(wake[1], &b, 1) != 1) {
    }
    // The join comes before the close, so the loop cannot poll or accept on a descriptor number
    // that was closed and reused.
    thread.join();
    close(fd);
  }
  if (wake[0] >= 0) close(wake[0]);
  if (wake[1] >= 0) close(wake[1]);
}

void serveConnections(int fd, int wake_fd, int read_timeout_s, const std::function<void(int)>& serve) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    // The wake pipe is checked before the listening socket, so a stop wins over connections still
    // waiting in the backlog.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    struct timeval tv = {read_timeout_s, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    serve(c);
    close(c);
  }
}

StandInPeer::~StandInPeer() { stopListener(thread_, fd_, wake_); }

void StandInPeer::run() {
  serveConnections(fd_, wake_[0], 10, [this](int c) { serve(c); });
}

void StandInPeer::serve(int c) {
  MvStream s(c, NetRecordStream::SocketStream);
  bool first = true;
  for (;;) {
    s.decode();
    // From the second request on, what is left of the previous record is skipped first; this is
    // how bodies that no branch reads are passed over.
    if (!first && !s.skiprecord()) return;
    first = false;
    RouteFlag_t word = 0;
    if (!fwork::readHeader(s, &word)) return;
    Arrival a;
    a.word = word;
    a.number = static_cast<int>(routeFlagNumber(word));
    // Number 0 is the sender's end of transmission and is not recorded as an arrival.
    if (a.number == 0) return;
    std::function<bool(MvStream&, std::string&)> reader;
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (auto& r : readers_) {
        // The scan does not stop at a match, so the reader set last for a number wins. It is
        // copied out so that it can run without mu_ held.
        if (r.first == a.number) reader = r.second;
      }
    }
    if (reader) {
      if (!reader(s, a.text)) return;
    } else if (a.number == ControlLogCmd || a.number == ControlSavelogCmd || a.number == ControlAccountingCmd ||
        a.number == ControlReservationAccountingCmd) {
      // A switch from the local master: one integer element, answered as
      // the daemons do.
      Element* e = nullptr;
      if (!Element::route_decode(s, e)) return;
      int value = -1;
      if (e != nullptr && e->to_int(value)) a.text = std::to_string(value);
      if (e != nullptr) Element::discard(e);
      if (!s.skiprecord()) return;
      s.encode();
      int done = 1;
      if (!s.route(done) || !s.endofrecord(TRUE)) return;
      first = true;  // the request's record is read already
    } else if (a.number == RmApiEventCmd) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e)) return;
      if (RmEvent* ev = dynamic_cast<RmEvent*>(e)) {
        a.event_type = ev->eventType();
        if (StringRmEvent* se = dynamic_cast<StringRmEvent*>(ev)) a.text = se->value().c_str();
        ev->get_ref("StandInPeer");
        ev->rel_ref("StandInPeer");
      } else if (e != nullptr) {
        e->deallocate();
      }
      s.encode();
      int ack = 0;
      if (!s.route(ack) || !s.endofrecord(TRUE)) return;
    } else if (a.number == SendEnergyAwareInfoTransaction) {
      // The body as it came, word by word up to the end of its record.
      unsigned w = 0;
      for (int i = 0; i < 100000 && s.route(w); ++i) {
        // Ten bytes fit a space, eight hex digits and the terminating null. The first word gets no
        // space, so words 1 and 2 give "00000001 00000002".
        char hex[10];
        snprintf(hex, sizeof hex, "%s%08x", i ? " " : "", w);
        a.text += hex;
      }
    } else if (a.number == 259) {
      // The body is a count, then all the names, then all the states in the same order, so the
      // names are held until their states arrive.
      int n = 0;
      if (!s.route(n) || n < 0 || n > 100000) return;
      std::vector<std::string> names;
      for (int i = 0; i < n; ++i) {
        string v;
        if (!s.route(v)) return;
        names.push_back(v.c_str());
      }
      for (int i = 0; i < n; ++i) {
        int st = 0;
        if (!s.route(st)) return;
        a.text += (i ? " " : "") + names[i] + "=" + std::to_string(st);
      }
    }
    {
      // The arrival is stored after any answer has gone out, so a sender may see its answer first.
      // Tests should wait for an arrival rather than count straight away.
      std::lock_guard<std::mutex> hold(mu_);
      arrivals_.push_back(a);
    }
    changed_.notify_all();
  }
}

void StandInPeer::setReader(int number, std::function<bool(MvStream&, std::string&)> reader) {
  std::lock_guard<std::mutex> hold(mu_);
  readers_.push_back({number, std::move(reader)});
}

std::vector<StandInPeer::Arrival> StandInPeer::arrivals() {
  std::lock_guard<std::mutex> hold(mu_);
  return arrivals_;
}

int StandInPeer::count(int number) {
  int n = 0;
  for (const Arrival& a : arrivals()) n += a.number == number;
  return n;
}

int StandInPeer::eventCount(int event_type) {
  int n = 0;
  for (const Arrival& a : arrivals()) n += a.number == RmApiEventCmd && a.event_type == event_type;
  return n;
}

bool StandInPeer::waitUntil(const std::function<bool(const std::vector<Arrival>&)>& cond, int timeout_ms) {
  std::unique_lock<std::mutex> hold(mu_);
  // The condition runs with mu_ held, so it must use the list it is given; calling arrivals or
  // count from it would deadlock.
  return changed_.wait_for(hold, std::chrono::milliseconds(scaledMs(timeout_ms)), [&] { return cond(arrivals_); });
}

bool StandInPeer::waitCount(int number, int n, int timeout_ms) {
  return waitUntil(
      [&](const std::vector<Arrival>& v) {
        int k = 0;
        for (const Arrival& a : v) k += a.number == number;
        // More arrivals than asked for also satisfy the wait, and earlier ones count too, since
        // the list is never cleared.
        return k >= n;
      },
      timeout_ms);
}

bool StandInPeer::waitEvent(int event_type, int n, int timeout_ms) {
  return waitUntil(
      [&](const std::vector<Arrival>& v) {
        int k = 0;
        for (const Arrival& a : v) k += a.number == RmApiEventCmd && a.event_type == event_type;
        return k >= n;
      },
      timeout_ms);
}
