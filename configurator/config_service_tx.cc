// The configurator's configuration service transactions.
#include "configurator/config_service_tx.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lib/fwork/machine_queue.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

// Delivers one transaction to the first configuration host that completes the exchange.
// sendToConfigServer drives it: it resolves the current host, puts the transaction on a fresh
// MachineQueue, waits, and then reads success_, which the transaction's do_command sets while the
// queue carries it. The host index moves only between attempts, so do_command can name its peer
// through currentServer().
const char* const MasterConfigService = "MasterConfigService";

namespace {

// Seconds a configuration host gets to answer one attempt.
const int kAttemptWait = 120;

// The numeric address and family of 'host'; 0, or -1 when it has none.
int resolve(const char* host, SocketFamily* family, string* address) {
  // The family stays unspecified, so IPv4 and IPv6 both qualify.
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (host == nullptr || host[0] == '-' || getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr)
    return -1;
  char text[INET6_ADDRSTRLEN] = "";
  int rc = -1;
  // The first address of either family wins, in the order the resolver returned them; rc turning 0
  // ends the loop.
  for (struct addrinfo* a = res; a != nullptr && rc != 0; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      *family = AfInet;
      rc = 0;
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      *family = AfInet6;
      rc = 0;
    }
  }
  freeaddrinfo(res);
  *address = text;
  return rc;
}

// Falls back to MasterConfigPort when the services database has no entry, and also when the lookup
// fails, for example because an entry does not fit into buf.
int servicePort() {
  struct servent se;
  struct servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(MasterConfigService, "tcp", &se, buf, sizeof buf, &found) == 0 && found != nullptr)
    return ntohs(uint16_t(found->s_port));
  return MasterConfigPort;
}

}  // namespace

// By default each host gets one attempt: three hosts give a limit of 3. An empty list still gives
// 1.
MvConfigOutboundTx::MvConfigOutboundTx(int command, const std::vector<string>& hosts)
    : OutboundTransAction(command, SockStream), hosts_(hosts) {
  origin(MV_XactConfigurator);
  destination(MV_XactMaster);
  limit_ = hosts_.empty() ? 1 : int(hosts_.size());
}

const char* MvConfigOutboundTx::getFirstServer() {
  index_ = 0;
  return currentServer();
}

const char* MvConfigOutboundTx::getNextServer() {
  ++index_;
  return currentServer();
}

// Null both before getFirstServer was called (index -1) and once the index has run past the last
// host.
const char* MvConfigOutboundTx::currentServer() const {
  return index_ >= 0 && size_t(index_) < hosts_.size() ? hosts_[size_t(index_)].c_str() : nullptr;
}

int sendToConfigServer(MvConfigOutboundTx* tx, int wait) {
  static const char* me = "int MvConfigToShm::sendTransactionToConfigServer(MvConfigOutboundTx*)";
  dprintfx(D_DATABASE, "There are %d machine(s).\n", int(tx->hosts_.size()));
  const char* host = tx->getFirstServer();
  if (host == nullptr) host = tx->getNextServer();
  if (host == nullptr) {
    dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n", me);
    return -1;
  }
  int port = servicePort();
  // This reference keeps the transaction alive after the queue is done with it, since success_ and
  // the host list are still read then. After the matching rel_ref below it may be gone, so callers
  // must not use it once this function returns.
  tx->get_ref(me);
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", me, static_cast<void*>(tx),
           tx->display_ref());
  int ok = 0;
  // With hosts A and B and a limit of 5 the order is A, B, A, B, A.
  while (!ok && tx->attempts_ < tx->limit_) {
    // Counted before the lookup, so a host without an address uses up an attempt and the loop is
    // sure to end.
    ++tx->attempts_;
    tx->success_ = 0;
    SocketFamily family;
    string address;
    if (resolve(host, &family, &address) != 0) {
      dprintfx(D_ALWAYS, "%s: The configuration host %s has no address.\n", me, host);
    } else {
      MachineQueue* q = new MachineQueue(family, address, port, SockStream);
      if (q->enqueue(tx) == 0) {
        q->drain();
        // Without 'wait' the call can still block for up to 10 seconds per attempt, against 120
        // seconds with it.
        if (q->waitDrained(wait ? kAttemptWait * 1000 : 10000) != 0)
          dprintfx(D_ALWAYS, "%s: %s did not answer in time.\n", me, host);
      }
      q->rel_ref(me);
      ok = tx->success_;
    }
    if (!ok) {
      host = tx->getNextServer();
      if (host == nullptr) host = tx->getFirstServer();  // round again
    }
  }
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", me, static_cast<void*>(tx),
           tx->display_ref() - 1);
  tx->rel_ref(me);
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n", me);
    return -1;
  }
  return 0;
}

RawConfigOutboundConfiguratorTx::RawConfigOutboundConfiguratorTx(std::vector<datum>& buffers,
                                                                 const std::vector<string>& hosts)
    : MvConfigOutboundTx(RawCfgCmd, hosts), datum_list(buffers) {}

// The request has no body, so ending the record sends it; the stream then turns to decoding for
// the acknowledgement. An acknowledgement of 0 is followed by the count and the buffers.
void RawConfigOutboundConfiguratorTx::do_command() {
  static const char* me = "virtual void RawConfigOutboundConfiguratorTx::do_command()";
  const char* host = currentServer() != nullptr ? currentServer() : "";
  MvStream& s = *stream;
  // Clearing success_ makes sendToConfigServer go on to its next attempt.
  auto fail = [&]() {
    success_ = 0;
    streamStatus = 0;
  };
  if (!s.endofrecord(TRUE)) {
    dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", me, host);
    return fail();
  }
  dprintfx(D_DATABASE, "%s: ConfigStats transaction sent.\n", me);
  s.decode();
  int ack = 0;
  if (!s.route(ack)) {
    dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", me, host);
    return fail();
  }
  dprintfx(D_DATABASE, "%s: ConfigStats acknowledgement, %d, received.\n", me, ack);
  // Set before the value is looked at: -1 counts as a completed exchange, so no other host is
  // asked, while -2 goes through fail() and lets the next host try.
  success_ = 1;
  if (ack == -1) {
    dprintfx(D_ALWAYS, "%s Morvane on %s is not configured to use a database.\n", me, host);
    return;
  }
  if (ack == -2) {
    dprintfx(D_ALWAYS, "%s The master daemon on %s was unable to provide configuration statistics.\n", me, host);
    return fail();
  }
  if (ack != 0) return;
  int count = 0;
  if (!s.route(count)) {
    dprintfx(D_ALWAYS, "%s: Error receiving buffer_count from %s.\n", me, host);
    return fail();
  }
  dprintfx(D_DATABASE, "%s Receiving count of raw buffers = %d from %s.\n", me, count, host);
  if (count != 8) {
    dprintfx(D_ALWAYS, "%s: Received %d raw buffers from %s where %d were expected.\n", me, count, host, 8);
    return;
  }
  if (datum_list.size() != size_t(count)) datum_list.resize(size_t(count));
  for (int i = 0; i < count; ++i) {
    datum d;
    if (!s.route(d)) {
      dprintfx(D_ALWAYS, "%s: Error receiving raw buffer from %s.\n", me, host);
      return fail();
    }
    // The table owns its buffers. Freeing the old one lets a retry replace those that an earlier,
    // broken attempt had already stored.
    free(datum_list[size_t(i)].dptr);
    datum_list[size_t(i)] = d;
    dprintfx(D_DATABASE, "%s: Received raw buffer from %s.\n", me, host);
  }
}

DeregisterHostTx::DeregisterHostTx(const std::vector<string>& hosts) : MvConfigOutboundTx(DeregisterHostCmd, hosts) {}

// No answer is read, so success means only that the record could be written.
void DeregisterHostTx::do_command() {
  static const char* me = "virtual void DeregisterHostTx::do_command()";
  const char* host = currentServer() != nullptr ? currentServer() : "";
  success_ = stream->endofrecord(TRUE) ? 1 : 0;
  streamStatus = success_;
  if (success_)
    dprintfx(D_DATABASE, "%s: DeregisterHostTx transaction sent to %s.\n", me, host);
  else
    dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", me, host);
}
