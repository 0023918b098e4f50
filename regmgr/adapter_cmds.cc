// A startd's adapters and its heartbeat map (see adapter_cmds.h).

#include "regmgr/adapter_cmds.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "regmgr/regmgr_daemon.h"
#include "regmgr/regmgr_flags.h"
#include "regmgr/regmgr_machine.h"

// Only takes the raw list off the stream; decoding and registering are left to a local transaction
// on the machine's queue, so the machine lock is not held while the network is read. A peer that
// is not a RegMgrMachine makes the cast give null and ends the command.
void SendAllAdaptersInboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(peer);
  if (d == nullptr || m == nullptr || !d->peerInRegion(peer, "SendAllAdapters")) {
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ SendAllAdaptersInboundTransaction\n");
  datum* data = read_report_buffer(
      *stream, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
      m->name.c_str());
  if (data == nullptr) {
    streamStatus = 0;
    return;
  }
  // The buffer now belongs to the local transaction.
  m->queueLocal(new SendAllAdaptersLocalTransaction(m, data));
}

// Takes over the datum, which may be null. Although the base is an outbound transaction,
// do_command() sends nothing; it works on the machine and the buffer.
SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(RegMgrMachine* m, datum* d)
    : OutboundTransAction(SendAllAdapters, SockStream), regionMachine(m), data(d) {}

SendAllAdaptersLocalTransaction::~SendAllAdaptersLocalTransaction() { free_report_buffer(data); }

// Decodes the list into the machine when there is one, then registers whatever adapters the
// machine holds.
void SendAllAdaptersLocalTransaction::do_command() {
  // No stream is used here, so the status is set to success up front and holds on the early
  // returns as well.
  streamStatus = 1;
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (d == nullptr || regionMachine == nullptr) return;
  dprintfx(D_TRANSACTION, "@@@ SendAllAdaptersLocalTransaction from %s\n", regionMachine->name.c_str());
  if (data != nullptr) {
    string ln = regionMachine->lockName();
    int rc;
    {
      // The write lock covers the decoding only. It must be released before registerAdapters(),
      // which takes the same lock itself.
      MV_WRITE_GUARD(regionMachine->machineLock(), ln.c_str());
      {
        MvStream in(*data, XDR_DECODE);
        in.decode();
        Element& self = *regionMachine;
        // Routing fills the whole machine object from what the startd sent, name and region
        // included. The daemon finds the machine by its own values, so they are saved first.
        string own = regionMachine->ConfigContext::name;
        string own_region = regionMachine->get_region();
        rc = in.route(self);
        // Put back whether or not the decoding worked, since a failed one may have overwritten
        // them already, and before the lock lets other threads read the machine.
        regionMachine->ConfigContext::name = own;
        regionMachine->set_region(own_region);
      }
    }
    free_report_buffer(data);
    if (!rc) {
      dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", __PRETTY_FUNCTION__,
               regionMachine->name.c_str());
      return;
    }
  }
  // Not reached after a failed decode, so the registry then keeps the machine's former entries.
  d->registerAdapters(regionMachine);
}

// Unlike the adapter list, the states are decoded straight from the stream into the machine, so
// the write lock is held while the data arrives. The adapter registry is not touched.
void AdapterStatusInboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(peer);
  if (d == nullptr || m == nullptr || !d->peerInRegion(peer, "AdapterStatus")) {
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ AdapterStatusInboundTransaction\n");
  string ln = m->lockName();
  MV_WRITE_LOCK(m->machineLock(), ln.c_str());
  stream->decode();
  Element& self = *m;
  string own = m->ConfigContext::name;
  string own_region = m->get_region();
  streamStatus = stream->route(self);
  // Restored while the lock is still held, so no other thread sees the name or region the startd
  // sent.
  m->ConfigContext::name = own;
  m->set_region(own_region);
  MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
  if (!streamStatus)
    dprintfx(
        D_ALWAYS,
        "AdapterStatusInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
        m->name.c_str());
}

void RemoveStartdMonitoringInboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(peer);
  if (d == nullptr || m == nullptr || !d->peerInRegion(peer, "RemoveStartdMonitoring")) return;
  dprintfx(D_TRANSACTION, "@@@ RemoveStartdMonitoringInboundTransaction\n");
  // Both places that know the machine are cleared: the registry, which stops the checks of its
  // interfaces, and the list of region machine names. A later registration can bring it back.
  d->adapters.removeMachine(m->name.c_str());
  d->removeRegionMachine(m->name.c_str());
}

// Keeps its own copy of the pairs, because it is sent from a queue after the caller's vector is
// gone.
AdapterHeartbeatMap::AdapterHeartbeatMap(int p, int i,
                                         const std::vector<std::pair<std::string, std::string> >& v)
    : OutboundTransAction(AdapterHeartbeatCmd, SockStream), port(p), interval(i), pairs(v) {
  origin(MV_XactRegMgr);
  destination(MV_XactStartd);
}

// Sends port, interval and the number of pairs, then two strings per pair, and waits for the
// answer. Two pairs make three ints and four strings; with no pairs the count 0 still goes out.
// The first failure stops the sending.
void AdapterHeartbeatMap::do_command() {
  dprintfx(D_TRANSACTION, "AdapterHeartbeatMap OutboundTransaction\n");
  stream->encode();
  int n = static_cast<int>(pairs.size());
  streamStatus = stream->route(port) && stream->route(interval) && stream->route(n);
  for (int i = 0; streamStatus && i < n; ++i) {
    // The pairs hold std::string while the stream routes the program's own string type, hence the
    // copies.
    string a(pairs[i].first.c_str()), b(pairs[i].second.c_str());
    streamStatus = stream->route(a) && stream->route(b);
  }
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send heartbeat map to startd.\n");
    return;
  }
  // The record has to be finished before the stream turns to decoding, or the startd would still
  // be waiting for the rest of the map while this side waits for its answer.
  if (!(streamStatus = stream->endofrecord(TRUE))) {
    dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send endofrecord to startd.\n");
    return;
  }
  stream->decode();
  int ack = -1;
  streamStatus = stream->route(ack);
  if (!streamStatus) dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to receive acknowledgement.\n");
}

// ---------------------------------------------------------------------------
// The daemon's side.

std::vector<WatchedInterface> RegMgrDaemon::localInterfaces() {
  // The machine's configured adapters come first; the interfaces of the host are used only when
  // none of those is usable. The machine may be null, which leaves the list empty and leads to the
  // same fallback.
  RegMgrMachine* mine = localMachine();
  std::vector<WatchedInterface> out;
  if (mine != nullptr) {
    string ln = mine->lockName();
    {
      MV_READ_GUARD(mine->machineLock(), ln.c_str());
      // Copied under the read lock, so the filtering below works without it.
      out = mine->interfaces(socketFamily());
    }
  }
  out.erase(std::remove_if(
                out.begin(), out.end(),
                [](const WatchedInterface& w) { return !usableText(w.address) || !usableText(w.netmask); }),
            out.end());
  if (!out.empty()) return out;
  // No configured adapters: the host's own interfaces that are up.
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    dprintfx(D_ALWAYS, "HB: failed to harvest adapter configuration.\n");
    return out;
  }
  // 10 is the Linux value of AF_INET6; any other family is handled as IPv4.
  int fam = socketFamily() == 10 ? AF_INET6 : AF_INET;
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs() can list an interface without an address, and lists one entry per address
    // family, so entries of the other family are passed over.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != fam) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    char a[128], m[128];
    const void* ap = fam == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    const void* mp =
        fam == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr);
    if (inet_ntop(fam, ap, a, sizeof a) == nullptr || inet_ntop(fam, mp, m, sizeof m) == nullptr) continue;
    WatchedInterface w;
    w.address = a;
    w.netmask = m;
    w.interface_name = i->ifa_name;
    out.push_back(w);
  }
  // The texts were copied into the result, so the system's list can go.
  freeifaddrs(list);
  if (own_address.length() > 0) {
    // A simulated host (MORV_MACHINE): its one interface is its machine's
    // address, on the host interface whose subnet holds it.
    const int f = socketFamily() == 10 ? AF_INET6 : AF_INET;
    const std::string own(own_address.c_str());
    for (const WatchedInterface& w : out) {
      // Both addresses are cut with the interface's netmask. Under a 24-bit mask, host parts 7 and
      // 1 give the same subnet and match. The first match wins and is returned alone, under the
      // simulated address; without a match the full list is returned.
      if (subnetOf(own, w.netmask, f) != subnetOf(w.address, w.netmask, f)) continue;
      WatchedInterface mine = w;
      mine.address = own;
      return std::vector<WatchedInterface>(1, mine);
    }
  }
  return out;
}

// Brings the registry in line with the machine's current adapters and tells the startd whom to
// send heartbeats to. The entries are replaced first, so that those without a partner can then be
// taken out again.
void RegMgrDaemon::registerAdapters(RegMgrMachine* m) {
  time_t t = now();
  string ln = m->lockName();
  std::vector<WatchedInterface> list;
  {
    MV_WRITE_GUARD(m->machineLock(), ln.c_str());
    // A copy is taken so that the registry, which has its own lock, is called without the machine
    // lock held.
    list = m->interfaces(socketFamily());
    dprintfx(D_REGMGR, "HB: (%s) Set initial machine heartbeat status to UNKNOWN\n", m->name.c_str());
    m->setMachineHeartbeatStatusValue(HB_UNKNOWN);
  }

  adapters.replaceMachine(m->name.c_str(), list, t);
  std::vector<std::string> unpaired;
  std::vector<WatchedInterface> local = localInterfaces();
  auto pairs = pairInterfaces(list, local, socketFamily() == 10 ? AF_INET6 : AF_INET, &unpaired);
  // An interface with no partner is in no pair of the map; left in the registry, it would run out
  // of time and be reported down.
  for (const std::string& a : unpaired) adapters.remove(a);
  if (!pairs.empty()) addRegionMachine(m->name.c_str());
  dprintfx(D_DAEMON, "HB: Setting adapter heartbeat port to %d\n", heartbeatPort());
  dprintfx(D_DAEMON, "HB: Setting adapter heartbeat interval to %d\n", heartbeatInterval());
  // Sent with an empty list too, so the startd learns that it has nothing to do.
  m->queueStartd(new AdapterHeartbeatMap(heartbeatPort(), heartbeatInterval(), pairs));
  if (dprintf_flag_is_set(D_DAEMON)) {
    adapters.dump();
    subnets.dump();
  }
}

// Keeps the names free of duplicates, as a machine registers again with each new adapter list.
// Search and insert share one lock, so two threads cannot both add the name.
void RegMgrDaemon::addRegionMachine(const std::string& name) {
  std::lock_guard<std::mutex> hold(region_names_lock);
  if (std::find(region_machine_names.begin(), region_machine_names.end(), name) == region_machine_names.end())
    region_machine_names.push_back(name);
}

void RegMgrDaemon::removeRegionMachine(const std::string& name) {
  std::lock_guard<std::mutex> hold(region_names_lock);
  // A name that is not in the list leaves it unchanged.
  region_machine_names.erase(std::remove(region_machine_names.begin(), region_machine_names.end(), name),
                             region_machine_names.end());
}

std::vector<std::string> RegMgrDaemon::regionMachineNames() {
  std::lock_guard<std::mutex> hold(region_names_lock);
  // The copy is made before the lock is released, so callers can walk it while others change the
  // list.
  return region_machine_names;
}
