/*
 * Runs each power request as one exchange on a connection of its own. A shared helper connects,
 * writes a version record and then the request record, hands the stream to an optional reader for
 * the answer, and ends with a closing record. The public methods supply the sender kind, the
 * request number and the lambdas that route the request's fields and the reply's. Since route
 * writes or reads depending on the stream's direction, the order of calls in a lambda is the order
 * on the wire.
 */
#include "testing/power/power_peers.h"

#include <unistd.h>

#include <functional>

#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

typedef std::function<bool(MvStream&)> Body;
typedef std::function<bool(MvStream&)> Reader;

bool call(const PowerPeer& p, unsigned kind, int number, const Body& body, const Reader& read) {
  StandInPeer::registerDecoders();
  int fd = p.from.empty() ? connectUnix(p.unix_path) : connectFrom(p.from, "127.0.0.1", p.port);
  if (fd < 0) return false;
  bool ok;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    s.encode();
    string host(p.name.c_str());
    int v = 234;
    ok = fwork::writeHeader(s, makeRouteFlag(kind, MV_XactResd, ProtocolResetCmd)) && s.route(host) &&
         s.route(v) && s.endofrecord(TRUE);
    ok = ok && fwork::writeHeader(s, makeRouteFlag(kind, MV_XactResd, number)) && body(s) && s.endofrecord(TRUE);
    // An empty reader means no answer is awaited, so true then tells only that the request was
    // written.
    if (ok && read) {
      s.decode();
      ok = read(s);
      s.skiprecord();
    }
    // The closing record goes out only after a complete exchange. Its own result is ignored
    // because ok already holds the outcome.
    if (ok) {
      s.encode();
      fwork::writeHeader(s, makeRouteFlag(kind, MV_XactResd, EOCMD));
      s.endofrecord(TRUE);
    }
  }
  close(fd);
  return ok;
}

}  // namespace

bool PowerPeer::changePowerMode(int from_kind, int mode, const std::vector<std::string>& nodes,
                                std::vector<std::string>* reply) const {
  reply->clear();
  return call(
      *this, static_cast<unsigned>(from_kind), 258,
      [&](MvStream& s) {
        int f = from_kind, m = mode, n = static_cast<int>(nodes.size());
        if (!s.route(f) || !s.route(m) || !s.route(n)) return false;
        for (const std::string& name : nodes) {
          string v(name.c_str());
          if (!s.route(v)) return false;
        }
        return true;
      },
      [&](MvStream& s) {
        int n = 0;
        // Bounding the count first keeps a garbled reply from driving a huge loop. If a later
        // string fails, those already read stay in reply.
        if (!s.route(n) || n < 0 || n > 100000) return false;
        for (int i = 0; i < n; ++i) {
          string v;
          if (!s.route(v)) return false;
          reply->push_back(v.c_str());
        }
        return true;
      });
}

bool PowerPeer::getPowerState(const std::string& region, std::vector<std::string>* names,
                              std::vector<int>* states) const {
  names->clear();
  states->clear();
  return call(
      *this, MV_XactRegMgr, 266,
      [&](MvStream& s) {
        string r(region.c_str());
        return s.route(r) != 0;
      },
      [&](MvStream& s) {
        int n = 0;
        if (!s.route(n) || n < 0 || n > 100000) return false;
        for (int i = 0; i < n; ++i) {
          string v;
          if (!s.route(v)) return false;
          names->push_back(v.c_str());
        }
        // The states follow all the names rather than alternating with them: for two nodes the
        // reply is 2, name, name, state, state. A failure here can leave fewer states than names.
        for (int i = 0; i < n; ++i) {
          int st = 0;
          if (!s.route(st)) return false;
          states->push_back(st);
        }
        return true;
      });
}

bool PowerPeer::sendPowerMode(const std::string& node) const {
  return call(
      *this, MV_XactStartd, 257,
      [&](MvStream& s) {
        string v(node.c_str());
        return s.route(v) != 0;
      },
      Reader());
}

bool PowerPeer::deleteEnergyTag(const std::string& user, const std::string& job, const std::string& tag,
                                int64_t deadline, int* ack) const {
  return call(
      *this, MV_XactAPI, 248,
      [&](MvStream& s) {
        string u(user.c_str()), j(job.c_str()), t(tag.c_str());
        int64_t d = deadline;
        return s.route(u) && s.route(j) && s.route(t) && s.route(d);
      },
      [&](MvStream& s) { return s.route(*ack) != 0; });
}
