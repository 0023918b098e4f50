#include "testing/standins/collector_peers.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

// Writes what follows the request header; returning false stops the request before its record is
// ended.
typedef std::function<bool(MvStream&)> Body;

// Sends one request; with 'answer' set, reads one int of the answer into
// it (kNoAnswer when none came).
bool call(const CollectorPeer& p, unsigned kind, int number, const Body& body, int* answer = nullptr) {
  StandInPeer::registerDecoders();
  // Set before the connection is tried, so callers can pass an uninitialised int and ignore the
  // result: each failure path leaves kNoAnswer.
  if (answer != nullptr) *answer = kNoAnswer;
  int fd = p.privileged ? connectFrom(p.from, "127.0.0.1", p.port) : connectFromAnyPort(p.from, "127.0.0.1", p.port);
  if (fd < 0) return false;
  bool ok;
  {
    // The inner scope destroys the stream before close(fd) below takes its descriptor away.
    MvStream s(fd, NetRecordStream::SocketStream);
    s.encode();
    ok = fwork::writeHeader(s, makeRouteFlag(kind, MV_XactResd, number), p.version) && body(s) &&
         s.endofrecord(TRUE);
    // A missing answer does not change 'ok': the return value tells only whether the request was
    // sent, and the answer speaks for itself.
    if (ok && answer != nullptr) {
      s.decode();
      int a = 0;
      if (s.route(a)) *answer = a;
      s.skiprecord();
    }
    if (ok) {
      // The end of transmission is a record of its own, sent after the answer has been read. Its
      // outcome is not reported.
      s.encode();
      fwork::writeHeader(s, makeRouteFlag(kind, MV_XactResd, EOCMD), p.version);
      s.endofrecord(TRUE);
    }
  }
  close(fd);
  return ok;
}

// The body of requests that consist of their header alone.
bool empty(MvStream&) { return true; }

// One XDR record written by 'write' as a counted buffer on 's'.
bool sendBuffer(MvStream& s, const Body& write) {
  datum d;
  bool ok;
  {
    // The record is flushed and its stream destroyed before 'd' is routed. The buffer is then
    // freed here whether or not writing succeeded.
    MvStream mem(d, XDR_ENCODE);
    mem.encode();
    ok = write(mem) && xdrbuf_flush(mem);
  }
  ok = ok && s.route(d);
  free(d.dptr);
  return ok;
}

}  // namespace

// Connects through connectFrom() whatever 'privileged' says, unlike call().
bool CollectorPeer::announceVersion() const {
  int fd = connectFrom(from, "127.0.0.1", port);
  if (fd < 0) return false;
  bool ok;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    s.encode();
    // The end of transmission alone: its header carries the version.
    ok = fwork::writeHeader(s, makeRouteFlag(MV_XactCM, MV_XactResd, EOCMD), version) && s.endofrecord(TRUE);
  }
  close(fd);
  return ok;
}

int CollectorPeer::scheddReset() const {
  int a;
  call(*this, MV_XactSchedd, 22, empty, &a);
  return a;
}

bool CollectorPeer::startdShutdown() const { return call(*this, MV_XactStartd, 27, empty); }

bool CollectorPeer::startdVerifyNeeded(const std::vector<std::string>& startds) const {
  return call(*this, MV_XactStartd, 263, [&](MvStream& s) {
    // The count goes first, then the names: two startds are sent as 2, name, name.
    int n = static_cast<int>(startds.size());
    if (!s.route(n)) return false;
    for (const std::string& name : startds) {
      string v(name.c_str());
      if (!s.route(v)) return false;
    }
    return true;
  });
}

int CollectorPeer::moveSpool(const std::string& job, const std::string& orig, const std::string& target) const {
  int a;
  call(*this, MV_XactSchedd, 156,
       [&](MvStream& s) {
         string j(job.c_str()), o(orig.c_str()), t(target.c_str());
         return s.route(j) && s.route(o) && s.route(t);
       },
       &a);
  return a;
}

bool CollectorPeer::cmNotify(const std::string& cm) const {
  return call(*this, MV_XactMaster, 67, [&](MvStream& s) {
    string n(cm.c_str());
    return s.route(n) != 0;
  });
}

bool CollectorPeer::regMgrNotify(const std::string& region, int interval, int retries) const {
  return call(*this, MV_XactRegMgr, 189, [&](MvStream& s) {
    MvRegion* r = new MvRegion();
    // This reference keeps the region alive while it is routed; rel_ref() below gives it back on
    // success and failure alike.
    r->get_ref("CollectorPeer::regMgrNotify");
    r->init(string(region.c_str()));
    r->set_adapterHeartbeat(interval, retries, 0);
    Element* e = r;
    bool ok = s.route(e) != 0;
    r->rel_ref("CollectorPeer::regMgrNotify");
    return ok;
  });
}

int CollectorPeer::regMgrInfo() const {
  int a;
  call(*this, MV_XactRegMgr, 208, empty, &a);
  return a;
}

int CollectorPeer::heartbeatStatus(const std::vector<std::pair<std::string, std::string> >& machines) const {
  int a;
  call(*this, MV_XactRegMgr, 206,
       [&](MvStream& s) {
         return sendBuffer(s, [&](MvStream& mem) {
           // The buffer holds the count, then a name and a machine object for each entry. After a
           // failed route 'ok' stays false and the remaining entries are not written.
           int n = static_cast<int>(machines.size());
           bool ok = mem.route(n) != 0;
           for (auto& m : machines) {
             string name(m.first.c_str());
             MvMachine machine(name);
             machine.set_startd_state(string(m.second.c_str()));
             ok = ok && mem.route(name) && mem.route(machine);
           }
           return ok;
         });
       },
       &a);
  return a;
}

bool CollectorPeer::forwardStartds(const std::string& group, const std::vector<std::string>& members,
                                   const std::string& startd_state, int cpus, int config_time) const {
  return call(*this, MV_XactRegMgr, 228, [&](MvStream& s) {
    return sendBuffer(s, [&](MvStream& mem) {
      // The request header went to the outer stream, so the memory stream has to be told its
      // transaction separately before objects are routed into it.
      mem.setRouteFlag(makeRouteFlag(MV_XactRegMgr, MV_XactResd, ForwardStartdInfoTransaction));
      MvMachineGroup* mg = new MvMachineGroup();
      mg->get_ref("CollectorPeer::forwardStartds");
      mg->init(string(group.c_str()));
      for (const std::string& n : members) {
        MvMachine* m = new MvMachine(string(n.c_str()));
        m->set_startd_state(string(startd_state.c_str()));
        // Only the exact text "Down" counts as not running.
        m->set_startd_running(startd_state == "Down" ? 0 : 1);
        m->set_cpus(cpus);
        m->set_startd_configtime(config_time);
        mg->addMember(string(n.c_str()), m);
      }
      string name(group.c_str());
      Element* e = mg;
      bool ok = mem.route(name) && mem.route(e);
      mg->rel_ref("CollectorPeer::forwardStartds");
      // No count is sent for the groups; this word marks the end of the list.
      string end("END");
      return ok && mem.route(end);
    });
  });
}

bool CollectorPeer::forwardStartdInfo(const std::vector<std::pair<std::string, std::string> >& groups) const {
  return call(*this, MV_XactRegMgr, 228, [&](MvStream& s) {
    return sendBuffer(s, [&](MvStream& mem) {
      mem.setRouteFlag(makeRouteFlag(MV_XactRegMgr, MV_XactResd, ForwardStartdInfoTransaction));
      bool ok = true;
      for (auto& g : groups) {
        MvMachineGroup* mg = new MvMachineGroup();
        mg->get_ref("CollectorPeer::forwardStartdInfo");
        mg->init(string(g.first.c_str()));
        // The member is given by name without a machine object, where forwardStartds() supplies
        // one. Two groups are sent as name, group, name, group, "END".
        mg->addMember(string(g.second.c_str()), nullptr);
        string n(g.first.c_str());
        Element* e = mg;
        ok = ok && mem.route(n) && mem.route(e);
        mg->rel_ref("CollectorPeer::forwardStartdInfo");
      }
      string end("END");
      return ok && mem.route(end);
    });
  });
}
