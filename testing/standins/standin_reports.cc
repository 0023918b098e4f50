/*
 * Builds machine, registration, query and job objects, sends them to the resource manager as its
 * clients would, and turns the reply into a plain value for the test. Each exchange opens a
 * connection, writes a header and body as one record, reads an answer where one is expected, and
 * ends with a header numbered 0. Machine reports are first packed into a memory buffer, which
 * sendReport then sends and frees. The decoders are registered before objects are built or replies
 * decoded. Streams live in an inner scope, so they are gone before their descriptor is closed.
 */
#include "testing/standins/standin_reports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/config/mv_adapter.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/api/common/query_parms.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/job/step.h"
#include "lib/fwork/route_flag.h"
#include "lib/job/scheduler_registration.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "resmgr/scheduler_registrations.h"
#include "testing/standins/standin_peer.h"

namespace {

// Bounds each blocking read and write to ten seconds, so a daemon that stays silent makes a test
// fail rather than hang.
void setTimeouts(int fd) {
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Ends the transmission: a header with number 0 and the end of its record.
void endTransmission(MvStream& s, unsigned kind) {
  fwork::writeHeader(s, makeRouteFlag(kind, MV_XactResd, EOCMD));
  s.endofrecord(TRUE);
}

// One XDR record holding 'first' (may be null) and 'machine', as a buffer.
bool packMachine(Element* first, bool with_first, MvMachine& machine, datum& out) {
  // The stream writes into 'out', whose bytes outlive it; they are complete only after the flush.
  // 'with_first' is separate from 'first' because a null element can itself be routed, which
  // differs from sending none.
  MvStream mem(out, XDR_ENCODE);
  mem.encode();
  if (with_first && !mem.route(first)) return false;
  if (!mem.route(machine)) return false;
  return xdrbuf_flush(mem) != 0;
}

// Takes over the buffer: buf.dptr is freed whether or not the connection or the sending succeeds,
// so the caller must not use it afterwards.
bool sendReport(const Reporter& r, unsigned kind, int number, datum& buf) {
  int fd = connectFrom(r.from, r.to, r.port);
  if (fd < 0) {
    free(buf.dptr);
    return false;
  }
  bool ok;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    s.encode();
    // The version goes into this header only; the closing header is written without one. The
    // packed machine follows as a single datum within the same record.
    ok = fwork::writeHeader(s, makeRouteFlag(kind, MV_XactResd, number), r.version) && s.route(buf) &&
         s.endofrecord(TRUE);
    if (ok) endTransmission(s, kind);
  }
  close(fd);
  free(buf.dptr);
  return ok;
}

}  // namespace

// The source address is what makes the connection appear to come from the simulated host, so
// 'from' must be an address this machine can bind.
int connectFrom(const std::string& from, const std::string& to, int port) {
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  // A daemon's connection: from a privileged port (the tests run as root).
  int fd = fwork::connectPrivileged(reinterpret_cast<sockaddr*>(&dst), sizeof dst, reinterpret_cast<sockaddr*>(&src),
                                    sizeof src);
  if (fd < 0) return -1;
  setTimeouts(fd);
  return fd;
}

int connectFromAnyPort(const std::string& from, const std::string& to, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
  // The source port was left 0, so bind fixes only the address and the kernel chooses an ordinary
  // port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  setTimeouts(fd);
  return fd;
}

int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path needs room for its terminating null as well, so one that exactly fills sun_path is
  // rejected too. On Linux, with 108 bytes there, the longest accepted path has 107 characters.
  if (path.size() >= sizeof a.sun_path) {
    close(fd);
    return -1;
  }
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  setTimeouts(fd);
  return fd;
}

bool Reporter::scheddInfo(int schedd_state) const {
  StandInPeer::registerDecoders();
  MvMachine m(string(name.c_str()));
  m.set_schedd_state(schedd_state);
  m.set_schedd_runs_here(1);
  m.set_schedd_host(public_schedd);
  datum buf;
  // A schedd's record holds the machine alone, without the group instance that a startd's record
  // puts in front of it.
  if (!packMachine(nullptr, false, m, buf)) return false;
  return sendReport(*this, MV_XactSchedd, 19, buf);
}

bool Reporter::startdInfo(const std::string& startd_state) const {
  StandInPeer::registerDecoders();
  MvMachine m(string(name.c_str()));
  m.set_startd_state(string(startd_state.c_str()));
  // Only the exact text "Down" reports the startd as not running; any other state, even an empty
  // one, counts as running.
  m.set_startd_running(startd_state == "Down" ? 0 : 1);
  m.set_startd_up_time(startd_up_time);
  m.set_cpus(cpus);
  m.set_real_memory(real_memory);
  m.set_total_real_memory(total_real_memory);
  m.set_energy_aware_enabled(energy_aware);
  m.set_power_frequency(power_frequency);
  // With no frequencies given the setter is not called at all, which leaves the machine's own
  // default rather than storing an empty list.
  if (!supported_freqs.empty()) {
    Vector<int> f;
    for (int v : supported_freqs) f.insert(v);
    m.set_supported_freqs(f);
  }
  for (const std::string& a : adapters) {
    MvAdapter* adapter = new MvAdapter();
    // The adapter's object name is qualified by its machine, so adapter "en0" of machine "n1"
    // becomes "n1/en0", while the adapter name proper stays "en0".
    adapter->name = string((name + "/" + a).c_str());
    adapter->setAdapterName(string(a.c_str()));
    adapter->setInterfaceAddress(string(from.c_str()));
    m.addAdapter(adapter);
  }
  MvMachineGroupInstance* instance = new MvMachineGroupInstance();
  // This reference keeps the instance alive while it is packed. It can be dropped before sending,
  // because the buffer then holds the encoded bytes.
  instance->get_ref("Reporter::startdInfo");
  instance->set_swap_space(swap_space);
  if (!power_policy.empty()) instance->set_power_policy(string(power_policy.c_str()));
  datum buf;
  bool packed = packMachine(instance, true, m, buf);
  instance->rel_ref("Reporter::startdInfo");
  if (!packed) return false;
  return sendReport(*this, MV_XactStartd, 20, buf);
}

bool Reporter::refused() const {
  int fd = connectFrom(from, to, port);
  // A connection that cannot be made at all also counts as refused, so this does not tell a
  // refusal from a daemon that is not listening.
  if (fd < 0) return true;
  // A refused peer is closed before anything is read: the read sees the end.
  pollfd p = {fd, POLLIN, 0};
  bool closed = false;
  if (poll(&p, 1, 10000) == 1) {
    char c;
    // End of stream (0) and a reset (-1) both mean closed. Ten seconds of silence leave the result
    // false, since the daemon is then still waiting for a request.
    closed = read(fd, &c, 1) <= 0;
  }
  close(fd);
  return closed;
}

namespace {

int sendRegistration(int fd, const std::string& user, const std::string& id, const std::string& host, int port,
                     int op) {
  // Callers pass the connect result straight in, so a failed connection ends here as -100. A valid
  // descriptor is owned by this function and closed before it returns.
  if (fd < 0) return -100;
  int ack = -100;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    RmRegistrationParms* parms = new RmRegistrationParms();
    parms->get_ref("registerScheduler");
    parms->setName(string(user.c_str()));
    // Any 'op' other than 0 unregisters.
    parms->operation(op == 0 ? REGISTER : UNREGISTER);
    SchedulerRegistration* reg = new SchedulerRegistration();
    reg->get_ref("registerScheduler");
    reg->schedulerId(string(id.c_str()));
    reg->schedulerHostname(string(host.c_str()));
    reg->schedulerPort(port);
    s.encode();
    Element* e = parms;
    // The parameters and the registration travel in one record, in this order, and the record must
    // be ended before the stream turns to decoding the answer.
    bool ok = fwork::writeHeader(s, makeRouteFlag(MV_XactAPI, MV_XactResd, RmRegisterCmd)) && s.route(e) &&
              reg->routeFastPath(s) && s.endofrecord(TRUE);
    if (ok) {
      s.decode();
      int a = 0;
      // The ack is taken over only when the integer was really read, so a timeout or a closed
      // connection still yields -100.
      if (s.route(a)) ack = a;
      s.skiprecord();
      endTransmission(s, MV_XactAPI);
    }
    reg->rel_ref("registerScheduler");
    parms->rel_ref("registerScheduler");
  }
  close(fd);
  return ack;
}

}  // namespace

int registerScheduler(const std::string& path, const std::string& user, const std::string& id,
                      const std::string& host, int port, int op) {
  StandInPeer::registerDecoders();
  return sendRegistration(connectUnix(path), user, id, host, port, op);
}

int registerSchedulerTcp(const std::string& from, int rm_port, const std::string& user, const std::string& id,
                         const std::string& host, int port) {
  StandInPeer::registerDecoders();
  // Over TCP only registering is offered: the operation is fixed at 0.
  return sendRegistration(connectFrom(from, "127.0.0.1", rm_port), user, id, host, port, 0);
}

int Reporter::jobEvent(RmEvent* event) const {
  StandInPeer::registerDecoders();
  int fd = connectFrom(from, to, port);
  if (fd < 0) return -100;
  int ack = -100;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    s.encode();
    // The kind is sent as a plain integer ahead of the event's own fields, so the receiver can
    // tell which class to build. The event stays the caller's; no reference is taken or dropped
    // here.
    int kind = static_cast<int>(event->sub_type());
    bool ok = fwork::writeHeader(s, makeRouteFlag(MV_XactSchedd, MV_XactResd, RmApiEventCmd)) &&
              s.route(kind) && event->routeFastPath(s) && s.endofrecord(TRUE);
    if (ok) {
      s.decode();
      int a = 0;
      if (s.route(a)) ack = a;
      s.skiprecord();
      endTransmission(s, MV_XactSchedd);
    }
  }
  close(fd);
  return ack;
}

Job* standInJob(const std::string& schedd, int number, const std::string& owner, const std::string& step_class,
                time_t queued, const std::vector<int>& states, const std::string& running_on) {
  std::string id = schedd + "." + std::to_string(number);
  Job* job = new Job(string(id.c_str()));
  // This is the reference handed to the caller, who must release it.
  job->get_ref("standInJob");
  job->jobManager(string(schedd.c_str()));
  job->name(string(id.c_str()));
  job->owner(string(owner.c_str()));
  job->unixGroup(string("staff"));
  job->submitHost(string(schedd.c_str()));
  job->queueDate(queued);
  for (size_t i = 0; i < states.size(); ++i) {
    // Step numbers start at 0: job 7 of schedd "s1" has the id "s1.7" and its first step "s1.7.0",
    // whose name is just "0".
    std::string sid = id + "." + std::to_string(i);
    Step* s = new Step(string(sid.c_str()));
    s->name(string(std::to_string(i).c_str()));
    s->stepClass(string(step_class.c_str()));
    s->group(string("No_Group"));
    s->state(static_cast<Step::state_code>(states[i]));
    // Only this state gets a dispatch time, a start count and a machine; steps in other states
    // keep the defaults even when 'running_on' is given.
    if (states[i] == Step::STATE_RUNNING) {
      s->dispatchTime(queued + 60);
      s->startCount(1);
      if (!running_on.empty()) {
        Vector<string> names;
        names.insert(string(running_on.c_str()));
        s->addAssignment(names);
      }
    }
    job->stepList().addStep(s);
  }
  return job;
}

std::vector<std::string> queryJobs(const std::string& path, const std::string& user, int* ending) {
  StandInPeer::registerDecoders();
  std::vector<std::string> out;
  *ending = -100;
  int fd = connectUnix(path);
  if (fd < 0) return out;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    QueryParms* q = new QueryParms(CMD_FROM_USER);
    q->get_ref("queryJobs");
    q->setName(string(user.c_str()));
    q->setFlag(QUERY_ALL);
    s.encode();
    Element* e = q;
    Element* none = nullptr;
    // A null element follows the query parameters in the record, so the request always has two
    // elements.
    bool ok = fwork::writeHeader(s, makeRouteFlag(MV_XactAPI, MV_XactResd, QueryJobsCmd)) && s.route(e) &&
              s.route(none) && s.endofrecord(TRUE);
    // The query is released whether or not sending worked; a failed send then skips the reading
    // loop and leaves 'ending' at -100.
    q->rel_ref("queryJobs");
    s.decode();
    // The reply is a run of objects closed by an integer. The limit keeps an endless reply from
    // holding the test.
    for (int n = 0; ok && n < 100000; ++n) {
      Element* got = nullptr;
      if (!Element::route_decode(s, got) || got == nullptr) break;
      int v = 0;
      // The Context check keeps a compound object that happens to convert to an integer from being
      // taken for the end of the reply.
      if (got->to_int(v) && dynamic_cast<Context*>(got) == nullptr) {
        *ending = v;
        got->deallocate();
        break;
      }
      if (Job* j = dynamic_cast<Job*>(got)) {
        j->get_ref("queryJobs");
        std::string text = std::string(j->id().c_str()) + ":";
        StepList::cursor_t c = nullptr;
        bool first = true;
        // Step ids are joined in the order of the job's list, giving for example
        // "s1.7:s1.7.0,s1.7.1"; a job without steps leaves just "s1.7:".
        for (Step* st = j->getFirstJobStep(c); st != nullptr; st = j->getNextJobStep(c)) {
          text += std::string(first ? "" : ",") + st->id().c_str();
          first = false;
        }
        out.push_back(text);
        j->rel_ref("queryJobs");
      } else if (Context* c = dynamic_cast<Context*>(got)) {
        c->get_ref("queryJobs");
        c->rel_ref("queryJobs");
      } else {
        got->deallocate();
      }
    }
    s.skiprecord();
    endTransmission(s, MV_XactAPI);
  }
  close(fd);
  return out;
}
