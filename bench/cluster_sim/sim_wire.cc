#include "bench/cluster_sim/sim_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/route_flag.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/fwork/fwork_stream.h"

namespace {

const char* kLabel = "SimPeer";

// The end of a transmission: a header with number 0, its record ended.
void endTransmission(MvStream& s, unsigned origin) {
  s.encode();
  fwork::writeHeader(s, makeRouteFlag(origin, MV_XactResd, EOCMD));
  s.endofrecord(TRUE);
}

// Reads the one int the daemon answers with; -100 when none came.
int readAck(MvStream& s) {
  s.decode();
  int a = 0;
  int ack = s.route(a) ? a : -100;
  s.skiprecord();
  return ack;
}

// The machine (after 'first', when given) as one record in a buffer, the
// form the daemon reads with its report decoders. The caller frees dptr.
bool packMachine(Element* first, MvMachine& machine, datum& out) {
  MvStream mem(out, XDR_ENCODE);
  mem.encode();
  if (first != nullptr && !mem.route(first)) return false;
  if (!mem.route(machine)) return false;
  return xdrbuf_flush(mem) != 0;
}

// A connection's stream, closed with its descriptor when it goes.
class Conversation {
 public:
  explicit Conversation(int fd) : fd_(fd) {
    if (fd_ >= 0) stream_ = new MvStream(fd_, NetRecordStream::SocketStream);
  }
  ~Conversation() {
    delete stream_;
    if (fd_ >= 0) close(fd_);
  }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  bool ok() const { return stream_ != nullptr; }
  MvStream& s() { return *stream_; }
  // Waits (within the socket's receive timeout) until the daemon closes
  // the connection: it has then read and dispatched all that was sent.
  void awaitClose() {
    char byte;
    while (recv(fd_, &byte, 1, 0) > 0) {
    }
  }

 private:
  int fd_;
  MvStream* stream_ = nullptr;
};

bool sendBuffer(int fd, unsigned origin, int number, datum& buf, bool want_ack, int* ack, bool await_close = false) {
  Conversation c(fd);
  bool ok = c.ok();
  if (ok) {
    MvStream& s = c.s();
    s.encode();
    ok = fwork::writeHeader(s, makeRouteFlag(origin, MV_XactResd, number)) && s.route(buf) && s.endofrecord(TRUE);
    if (ok && want_ack) *ack = readAck(s);
    if (ok) endTransmission(s, origin);
    if (ok && await_close) c.awaitClose();
  }
  free(buf.dptr);
  buf.dptr = nullptr;
  return ok;
}

}  // namespace

void SimPeer::registerObjects() {
  static std::once_flag once;
  std::call_once(once, [] {
    MvMachine::register_allocators();
    register_rm_event_allocators();
    register_job_allocators();
  });
}

SimPeer::SimPeer(const std::string& name, const std::string& from, const std::string& to, int port)
    : name_(name), from_(from), to_(to), port_(port) {
  registerObjects();
}

int SimPeer::connect() const {
  sockaddr_in src{};
  src.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, from_.c_str(), &src.sin_addr) != 1 || inet_pton(AF_INET, to_.c_str(), &dst.sin_addr) != 1) {
    return -1;
  }
  // The daemon knows a host by the address it connects from, and that a
  // daemon sent it by the privileged port it connects from, as a real
  // startd or schedd running as root does.
  int fd = fwork::connectPrivileged(reinterpret_cast<sockaddr*>(&dst), sizeof dst, reinterpret_cast<sockaddr*>(&src),
                                    sizeof src);
  if (fd < 0) return -1;
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool SimPeer::startdUpdate(const StartdReport& r) const {
  MvMachine m(string(name_.c_str()));
  m.set_startd_state(string(r.state.c_str()));
  m.set_startd_running(r.state == "Down" ? 0 : r.steps);
  m.set_startd_runs_here(1);
  m.set_schedd_runs_here(r.schedd_runs_here ? 1 : 0);
  m.set_cpus(r.cpus);
  m.set_total_real_memory(r.memory_mb);
  m.set_real_memory(r.memory_mb);
  m.set_free_real_memory(r.free_memory_mb);
  m.set_load_average(r.load);
  m.set_architecture(string(r.arch.c_str()));
  m.set_opsys(string(r.opsys.c_str()));
  m.set_time_stamp(static_cast<int>(time(nullptr)));
  MvMachineGroupInstance* instance = new MvMachineGroupInstance();
  instance->get_ref(kLabel);
  if (!r.group.empty()) instance->set_group_name(string(r.group.c_str()));
  if (!r.region.empty()) instance->set_region(string(r.region.c_str()));
  datum buf;
  buf.dptr = nullptr;
  buf.dsize = 0;
  bool packed = packMachine(instance, m, buf);
  instance->rel_ref(kLabel);
  if (!packed) {
    free(buf.dptr);
    return false;
  }
  int unused = 0;
  // Each report comes on a connection of its own, and the daemon may read
  // two at once in either order: the next report of this machine is sent
  // only once the daemon has taken this one, so the last sent is the last
  // applied.
  return sendBuffer(connect(), MV_XactStartd, 20, buf, false, &unused, true);
}

bool SimPeer::scheddUpdate(const ScheddReport& r) const {
  MvMachine m(string(name_.c_str()));
  // Only the schedd's own items travel: what the startd reported stays.
  m.resetAllChangeBits();
  m.setRouteChangesOnly(1);
  m.set_schedd_state(r.state);
  m.set_schedd_runs_here(1);
  m.set_schedd_totaljobs(r.total);
  m.set_schedd_running(r.running);
  m.set_schedd_idle(r.idle);
  m.set_schedd_pending(r.pending);
  m.set_schedd_held(r.held);
  m.set_schedd_completed(r.completed);
  datum buf;
  buf.dptr = nullptr;
  buf.dsize = 0;
  if (!packMachine(nullptr, m, buf)) {
    free(buf.dptr);
    return false;
  }
  int unused = 0;
  return sendBuffer(connect(), MV_XactSchedd, 19, buf, false, &unused);
}

int SimPeer::scheddKeyRange() const {
  Conversation c(connect());
  if (!c.ok()) return -100;
  MvStream& s = c.s();
  s.encode();
  if (!fwork::writeHeader(s, makeRouteFlag(MV_XactSchedd, MV_XactResd, ScheddResetCmd)) ||
      !s.endofrecord(TRUE))
    return -100;
  int start = readAck(s);
  endTransmission(s, MV_XactSchedd);
  return start;
}

bool SimPeer::regionManagerNotify(const std::string& region, int interval, int retries) const {
  Conversation c(connect());
  if (!c.ok()) return false;
  MvStream& s = c.s();
  MvRegion* r = new MvRegion();
  r->get_ref(kLabel);
  r->init(string(region.c_str()));
  r->set_adapterHeartbeat(interval, retries, 0);
  s.encode();
  Element* e = r;
  bool ok = fwork::writeHeader(s, makeRouteFlag(MV_XactRegMgr, MV_XactResd, RegMgrNotifyCmd)) && s.route(e) &&
            s.endofrecord(TRUE);
  r->rel_ref(kLabel);
  if (ok) endTransmission(s, MV_XactRegMgr);
  return ok;
}

int SimPeer::regionManagerKeepAlive() const {
  Conversation c(connect());
  if (!c.ok()) return -100;
  MvStream& s = c.s();
  s.encode();
  if (!fwork::writeHeader(s, makeRouteFlag(MV_XactRegMgr, MV_XactResd, RegmgrInfoTransaction)) ||
      !s.endofrecord(TRUE))
    return -100;
  int ack = readAck(s);
  endTransmission(s, MV_XactRegMgr);
  return ack;
}

int SimPeer::heartbeatStatus(const std::vector<std::string>& names, const std::vector<std::string>& states) const {
  if (states.size() != names.size()) return -100;
  datum buf;
  buf.dptr = nullptr;
  buf.dsize = 0;
  bool packed;
  {
    MvStream mem(buf, XDR_ENCODE);
    mem.encode();
    int n = static_cast<int>(names.size());
    packed = mem.route(n) != 0;
    for (size_t i = 0; packed && i < names.size(); ++i) {
      string name(names[i].c_str());
      MvMachine m(name);
      // Only the heartbeat's own items travel: the rest of the machine stays.
      m.resetAllChangeBits();
      m.setRouteChangesOnly(1);
      m.set_startd_state(string(states[i].c_str()));
      packed = mem.route(name) && mem.route(static_cast<Element&>(m));
    }
    packed = packed && xdrbuf_flush(mem) != 0;
  }
  if (!packed) {
    free(buf.dptr);
    return -100;
  }
  int ack = -100;
  if (!sendBuffer(connect(), MV_XactRegMgr, 206, buf, true, &ack)) return -100;
  return ack;
}

int SimPeer::jobEvent(RmEvent* event) const {
  Conversation c(connect());
  if (!c.ok()) return -100;
  MvStream& s = c.s();
  s.encode();
  int kind = static_cast<int>(event->sub_type());
  if (!fwork::writeHeader(s, makeRouteFlag(MV_XactSchedd, MV_XactResd, RmApiEventCmd)) || !s.route(kind) ||
      !event->routeFastPath(s) || !s.endofrecord(TRUE))
    return -100;
  int ack = readAck(s);
  endTransmission(s, MV_XactSchedd);
  return ack;
}
