// Listener threads and the dispatch of inbound requests.
//
// Every request on a stream begins with a header (fwork_stream.h) giving the
// sender's transaction word; its number selects the command table slot.
// Number 0 ends the transmission. A connection from an address that the
// process does not know is closed before anything is read from it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/fwork/command_table.h"
#include "lib/fwork/listen_info.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/net_process.h"
#include "lib/fwork/trans_action_counter.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "platform/mvrapi/fwork/fwork_thread.h"

namespace {

// A peer that goes silent in the middle of a request cannot hold a listener
// longer than this.
constexpr int kReadTimeoutSec = 30;
// Largest datagram a datagram listener accepts.
constexpr int kMaxDatagram = 65536;

string addressText(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa == nullptr || len == 0) return string("local");
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a, buf, sizeof buf);
    }
  } else if (sa->sa_family == AF_UNIX) {
    return string("local");
  }
  return string(buf);
}

// Opens the listener's socket; the descriptor, or -1 with errno set.
int openListener(ListenInfo* l, int* boundPort) {
  int type = l->socketType() == SockDgram ? SOCK_DGRAM : SOCK_STREAM;
  sockaddr_storage addr;
  std::memset(&addr, 0, sizeof addr);
  socklen_t len;
  int domain;
  string path;
  if (UnixListenInfo* u = dynamic_cast<UnixListenInfo*>(l)) {
    sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&addr);
    path = u->path();
    if (path.length() <= 0 || path.length() >= static_cast<int>(sizeof un->sun_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.c_str(), path.length() + 1);
    len = sizeof *un;
    domain = AF_UNIX;
    unlink(path.c_str());  // a socket left by an earlier run
  } else {
    InetListenInfo* in = static_cast<InetListenInfo*>(l);
    if (in->family() == AfInet6) {
      sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(in->port()));
      a6->sin6_addr = in6addr_any;
      if (in->getBindAddress().length() > 0 &&
          inet_pton(AF_INET6, in->getBindAddress().c_str(), &a6->sin6_addr) != 1) {
        errno = EINVAL;
        return -1;
      }
      len = sizeof *a6;
      domain = AF_INET6;
    } else {
      sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(in->port()));
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
      if (in->getBindAddress().length() > 0 &&
          inet_pton(AF_INET, in->getBindAddress().c_str(), &a4->sin_addr) != 1) {
        errno = EINVAL;
        return -1;
      }
      len = sizeof *a4;
      domain = AF_INET;
    }
  }
  int fd = socket(domain, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (domain != AF_UNIX) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  *boundPort = 0;
  if (domain != AF_UNIX) {
    sockaddr_storage got;
    socklen_t gl = sizeof got;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl) == 0) {
      *boundPort = ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    }
  }
  l->setSocket(new ListenSocket(fd, domain, l->socketType(), path));
  return fd;
}

}  // namespace

int NetProcess::startStreamConnectionThread(InetListenInfo* l) { return startListenerThread(l, "stream"); }
int NetProcess::startDgramConnectionThread(InetListenInfo* l) { return startListenerThread(l, "datagram"); }
int NetProcess::startUnixConnectionThread(UnixListenInfo* l) { return startListenerThread(l, "unix"); }

int NetProcess::startListenerThread(ListenInfo* l, const char* kind) {
  if (l == nullptr) return -1;
  addListener(l);
  l->activate();
  string name = string("listener ") + kind;
  if (fwork::startThread(name.c_str(), [this, l] { runListener(l); }) != 0) {
    l->deactivate();
    return -1;
  }
  return 0;
}

void NetProcess::runListener(ListenInfo* l) {
  l->setThreadId(pthread_self(), -1);
  int port = 0;
  int fd = openListener(l, &port);
  if (fd < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: Cannot open listener %s: %s\n", myName(), l->identity().c_str(), strerror(e));
    handleOpenReturn(e != 0 ? e : -1);
    l->deactivate();
    return;
  }
  if (InetListenInfo* in = dynamic_cast<InetListenInfo*>(l)) {
    in->setBoundPort(port);
    socklen_t al = sizeof(sockaddr_storage);
    getsockname(fd, static_cast<sockaddr*>(in->addressBuffer()), &al);  // the service port's address
  }
  dprintfx(D_DAEMON, "%s: Listening on %s (port %d).\n", myName(), l->identity().c_str(), port);
  handleOpenReturn(0);

  if (l->socketType() == SockDgram) {
    runDgramListener(l, fd);
  } else {
    bool unix_socket = dynamic_cast<UnixListenInfo*>(l) != nullptr;
    while (!l->stopRequested()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {l->wakeFd(), POLLIN, 0}};
      int n = poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      if ((p[0].revents & POLLIN) == 0) continue;
      sockaddr_storage peer;
      socklen_t pl = sizeof peer;
      int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
      if (c < 0) continue;
      struct timeval tv = {kReadTimeoutSec, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (unix_socket) {
        acceptUnixConnection(c, l);
      } else {
        acceptStreamConnection(c, reinterpret_cast<sockaddr*>(&peer), pl, l);
      }
    }
  }
  l->close();
  l->deactivate();
}

void NetProcess::runDgramListener(ListenInfo* l, int fd) {
  std::vector<char> buf(kMaxDatagram);
  while (!l->stopRequested()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {l->wakeFd(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer;
    socklen_t pl = sizeof peer;
    ssize_t got = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &pl);
    if (got <= 0) continue;
    string who = dynamic_cast<UnixListenInfo*>(l) ? string("local") : addressText(reinterpret_cast<sockaddr*>(&peer), pl);
    Machine* m = findPeerMachine(who);
    if (m == nullptr) {
      logRefusedPeer(who, "not a machine of the cluster");
      continue;
    }
    m->getTransactionCounter().incrData(TransActionCounter::TOTAL_CONNECTIONS);
    MvStream* s = fwork::openDatagramStream(buf.data(), static_cast<int>(got));
    s->setPeerAddress(reinterpret_cast<sockaddr*>(&peer), pl);
    RouteFlag_t word;
    if (fwork::readHeader(*s, &word)) {
      dispatch(word, *s, m);
    } else {
      dprintfx(D_ALWAYS, "%s: Malformed datagram from %s ignored.\n", myName(), who.c_str());
    }
    fwork::closeStream(s);
  }
}

void NetProcess::acceptStreamConnection(int fd, const sockaddr* peer, socklen_t len, ListenInfo*) {
  string who = addressText(peer, len);
  Machine* m = findPeerMachine(who);
  if (m == nullptr) {
    logRefusedPeer(who, "not a machine of the cluster");
    close(fd);
    return;
  }
  m->getTransactionCounter().incrData(TransActionCounter::TOTAL_CONNECTIONS);
  MvStream* s = fwork::openStream(fd);
  s->setPeerAddress(peer, len);
  s->setPeerVersion(m->getLastKnownVersion());
  serveStream(*s, m);
  fwork::closeStream(s);
}

void NetProcess::acceptUnixConnection(int fd, ListenInfo*) {
  Machine* m = findPeerMachine(string("local"));
  if (m == nullptr) {
    logRefusedPeer(string("local"), "no local machine");
    close(fd);
    return;
  }
  m->getTransactionCounter().incrData(TransActionCounter::TOTAL_CONNECTIONS);
  MvStream* s = fwork::openStream(fd);
  serveStream(*s, m);
  fwork::closeStream(s);
}

void NetProcess::serveStream(MvStream& s, Machine* peer) {
  Machine* previous = nullptr;
  fwork::setRemoteMachine(peer, &previous);
  bool first = true;
  for (;;) {
    if (!first) {
      // The next request starts a new record.
      s.decode();
      if (!s.skiprecord()) break;
    }
    first = false;
    RouteFlag_t word;
    if (!fwork::readHeader(s, &word)) break;  // the peer closed, or sent no header
    if (routeFlagNumber(word) == 0) break;    // end of transmission
    if (dispatch(word, s, peer) <= 0) {
      // A refused number or a failed transaction ends the connection.
      if (peer != nullptr) peer->getTransactionCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
      break;
    }
    if (stopping()) break;
  }
  fwork::setRemoteMachine(previous);
}

int NetProcess::dispatch(RouteFlag_t word, MvStream& s, Machine* peer) {
  int number = static_cast<int>(routeFlagNumber(word));
  const char* who = peer != nullptr ? peer->getName().c_str() : "unknown";
  if (commands == nullptr || !commands->is_valid(number)) {
    dprintfx(D_ALWAYS, "%s: Transaction %d from %s refused: %s.\n", myName(), number, who,
             commands != nullptr && number < commands->table_size() ? "no handler for this number"
                                                                    : "number outside the command table");
    dprintfx(D_TRANSACTION, "@@@ Transaction %d from %s: refused.\n", number, who);
    return -1;
  }
  int64_t start = fwork::nowMillis();
  int rc = commands->execute(number, s, peer, nullptr);
  dprintfx(D_TRANSACTION, "@@@ Transaction %d (%s) from %s: %s in %ld ms.\n", number,
           commands->name(number).c_str(), who, rc > 0 ? "done" : "failed",
           static_cast<long>(fwork::nowMillis() - start));
  return rc;
}
