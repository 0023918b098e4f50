/*
 * Talks to a machine's startd to start MPICH tasks, report MPICH errors and ask for an SSH
 * daemon's port. The first two open their own socket through connectStartd() and write a command
 * header followed by the arguments. A successful task start hands the open socket to the caller,
 * since the task's output follows the reply on it. The SSH request is instead an outbound
 * transaction: do_command() runs the exchange, dequeued() marks its end, and waitDone() lets
 * another thread wait for that.
 */
#include "lib/api/common/mpich_spawn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "lib/api/common/api_process.h"
#include "lib/config/mv_machine.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/fwork/fwork_stream.h"

namespace {

const int kSpawnTimeoutSeconds = 30;

// A stream socket to 'address':'port' with send and receive bounds; -1 when
// it cannot be made.
int connectStartd(const string& address, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&ss);
  sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Numeric addresses alone are accepted, IPv4 first and then IPv6; a host name gives -1, as no
  // name lookup is done.
  if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
  } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    family = AF_INET6;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    return -1;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{kSpawnTimeoutSeconds, 0};
  // On Linux the send timeout also limits connect(), so it has to be set before connecting.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The machine of 'host' in the command's model, with a reference; null when
// the host is not configured.
MvMachine* hostMachine(const char* host) {
  // An empty host, or one starting with a dash like an option, is turned away before the search.
  if (host == nullptr || host[0] == '\0' || host[0] == '-') return nullptr;
  return MvMachine::find_machine(host, "mpich spawn");
}

}  // namespace

// On success returns a descriptor that the caller must close. Otherwise returns
// MPICH_NO_CONNECTION, or the startd's own code when that is below 1.
int mv_spawn_mpich_task(const char* host, const char* step, const char* command, int stdio) {
  MvMachine* m = hostMachine(host);
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "%s: %s is not a machine of the cluster.\n", dprintf_command(), host != nullptr ? host : "");
    return MPICH_NO_CONNECTION;
  }
  int fd = connectStartd(m->getAddress(), m->startdStreamPort());
  // The reference is dropped after the address and port have been read, because the machine may
  // not outlive it.
  m->rel_ref("mpich spawn");
  if (fd < 0) return MPICH_NO_CONNECTION;
  // The stream does not own the descriptor: on success it carries the
  // task's output to the caller.
  MvStream s(fd, NetRecordStream::SocketStream);
  string step_id(step != nullptr ? step : ""), text(command != nullptr ? command : "");
  int flag = stdio ? 1 : 0;
  int code = MPICH_NO_CONNECTION;
  bool ok = fwork::writeHeader(s, makeRouteFlag(MV_XactCommand, MV_XactStartd, SpawnMpichParallelTaskCmd)) &&
            s.route(step_id) && s.route(text) && s.route(flag) && s.endofrecord(TRUE);
  // The reply record (one int) is read from the descriptor itself: a
  // buffered stream would also take the first bytes of the task's output.
  if (ok) {
    unsigned char reply[8];
    size_t got = 0;
    // A socket may deliver the eight bytes in parts. End of stream, an error or a timeout ends the
    // loop early, and the short count is then treated as no connection.
    while (got < sizeof reply) {
      ssize_t r = read(fd, reply + got, sizeof reply - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    unsigned mark = (unsigned(reply[0]) << 24) | (unsigned(reply[1]) << 16) | (unsigned(reply[2]) << 8) | reply[3];
    // The mark must announce a final fragment of exactly four bytes. The bytes 80 00 00 04 00 00
    // 00 01 give code 1, and the descriptor is kept.
    ok = got == sizeof reply && mark == 0x80000004u;
    if (ok) {
      code = static_cast<int>((unsigned(reply[4]) << 24) | (unsigned(reply[5]) << 16) | (unsigned(reply[6]) << 8) |
                              reply[7]);
    }
  }
  if (!ok || code < 1) {
    close(fd);
    return ok ? (code < 1 ? code : MPICH_FAILED) : MPICH_NO_CONNECTION;
  }
  // What follows the reply record is the task's output, byte for byte.
  return fd;
}

// Sends the text without waiting for a reply and reports nothing back, so each failure simply ends
// the attempt.
void mv_spawn_mpich_error(const char* text) {
  ApiProcess* p = ApiProcess::theApiProcess;
  Machine* local = p != nullptr ? p->getLocalMachine() : nullptr;
  // The cast yields null both when there is no local machine and when it is of another class, so
  // one test covers both.
  MvMachine* m = dynamic_cast<MvMachine*>(local);
  if (m == nullptr) return;
  int fd = connectStartd(m->getAddress(), m->startdStreamPort());
  if (fd < 0) return;
  MvStream s(fd, NetRecordStream::SocketStream);
  string t(text != nullptr ? text : "");
  if (fwork::writeHeader(s, makeRouteFlag(MV_XactCommand, MV_XactStartd, MpichErrorCmd))) {
    s.route(t);
    s.endofrecord(TRUE);
  }
  close(fd);
}

// The port pointer is kept, not copied from, so its target must stay valid until the transaction
// is done.
SpawnSSHDOutboundTransaction::SpawnSSHDOutboundTransaction(const char* step, int* port)
    : OutboundTransAction(SpawnSSHDCmd, SockStream), step_id(step != nullptr ? step : ""), port_out(port) {
  origin(MV_XactCommand);
  destination(MV_XactStartd);
}

void SpawnSSHDOutboundTransaction::do_command() {
  // The status stays 0 on every early return and becomes 1 after the port has been read and
  // stored.
  streamStatus = 0;
  if (stream == nullptr || !stream->route(step_id) || !stream->endofrecord(TRUE)) return;
  // The same stream is turned round for the reply, which must wait until the request record has
  // been ended.
  stream->decode();
  int port = -2;
  if (!stream->route(port)) return;
  if (port_out != nullptr) *port_out = port;
  streamStatus = 1;
}

// Attempt counts below 3 are retried; from 3 on the transaction is dequeued.
ReInitRC_t SpawnSSHDOutboundTransaction::reInit(int attempts) { return attempts < 3 ? RETRY : DEQUEUE; }

void SpawnSSHDOutboundTransaction::dequeued() {
  std::lock_guard<std::mutex> hold(lock);
  // Set under the lock so that a waiter cannot miss it between testing the flag and going to
  // sleep.
  done = true;
  changed.notify_all();
}

// Returns at once if dequeued() came first, and false on timeout. True says that the transaction
// has ended, not that a port arrived. After a timeout it may still run and write the port.
bool SpawnSSHDOutboundTransaction::waitDone(int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return done; });
}
