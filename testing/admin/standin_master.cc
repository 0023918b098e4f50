/*
 * Accepts connections on a background thread, reads one request from each, records it as an
 * Arrival and then answers it. serve() handles control requests itself and passes numbers 49 and
 * 143 to serveSchedd(), which reads a different body. The test's thread sets answers and reads
 * arrivals meanwhile, so the lists and the history answer are touched only under mu_, and changed_
 * wakes a test blocked in waitArrivals().
 */
#include "testing/admin/standin_master.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "lib/api/common/ctl_parms.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/context.h"
#include "testing/free_port.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/eventually.h"
#include "testing/standins/standin_peer.h"

StandInMaster::StandInMaster(const std::string& address, int port) {
  context_factory().add_context_allocator(MV_CtlParmsType, &CtlParms::createNew);
  int fd = listenOn(address, port, &port_);
  if (fd < 0) return;
  if (pipe(wake_) != 0) {
    close(fd);
    return;
  }
  // Set only once both socket and pipe exist, so ok() is false after either failure, and before
  // the thread starts, since run() reads it.
  fd_ = fd;
  thread_ = std::thread([this] { run(); });
}

StandInMaster::~StandInMaster() { stopListener(thread_, fd_, wake_); }

std::vector<std::unique_ptr<StandInMaster>> StandInMaster::onOnePort(const std::vector<std::string>& addresses) {
  std::vector<std::unique_ptr<StandInMaster>> masters;
  for (int tries = 0; tries < 20; ++tries) {
    masters.clear();
    const int port = freePortOn("0.0.0.0", false);
    for (const std::string& a : addresses) {
      masters.emplace_back(new StandInMaster(a, port));
      if (!masters.back()->ok()) break;
    }
    // With three addresses and the second refused, the loop stops at two masters and the sizes
    // differ; a refusal of the last leaves equal sizes, hence the check of back(). Port 0 would
    // give each listener a port of its own.
    if (port != 0 && masters.size() == addresses.size() && masters.back()->ok()) return masters;
  }
  masters.clear();
  return masters;
}

void StandInMaster::run() {
  serveConnections(fd_, wake_[0], 10, [this](int c) { serve(c); });
}

void StandInMaster::serve(int c) {
  MvStream s(c, NetRecordStream::SocketStream);
  s.decode();
  RouteFlag_t word = 0;
  if (!fwork::readHeader(s, &word)) return;
  Arrival a;
  a.word = word;
  a.number = static_cast<int>(routeFlagNumber(word));
  if (a.number == 49 || a.number == 143) {
    serveSchedd(s, a);
    return;
  }
  Element* e = nullptr;
  if (!Element::route_decode(s, e)) return;
  // A null element or one of another kind fails the cast and leaves type at -1, but the request is
  // still recorded and answered.
  if (CtlParms* p = dynamic_cast<CtlParms*>(e)) {
    a.type = p->getType();
    for (int i = 0; i < p->commandList().size(); ++i) a.words.push_back(p->commandList()[i].c_str());
    a.user = p->getName().c_str();
  }
  if (e != nullptr) Element::discard(e);
  Element* cred = nullptr;
  if (!Element::route_decode(s, cred)) return;
  a.credential = cred != nullptr;
  if (cred != nullptr) Element::discard(cred);
  s.skiprecord();
  // Recorded before the answer, so that a command that has its answer
  // finds the request here.
  {
    std::lock_guard<std::mutex> hold(mu_);
    arrivals_.push_back(a);
  }
  changed_.notify_all();
  s.encode();
  int ack = answer_;
  s.route(ack);
  s.endofrecord(TRUE);
}

void StandInMaster::history(int code, const std::string& bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  history_code_ = code;
  history_ = bytes;
}

void StandInMaster::refuseJob(const std::string& job) {
  std::lock_guard<std::mutex> hold(mu_);
  refused_.push_back(job);
}

void StandInMaster::serveSchedd(MvStream& s, Arrival& a) {
  if (a.number == 49) {
    int reservation = -1;
    if (!s.route(reservation)) return;
    a.reservation = reservation;
  } else {
    string job;
    datum record;
    if (!s.route(job) || !s.route(record)) return;
    a.job = job.c_str();
    a.record.assign(static_cast<const char*>(record.dptr), size_t(record.dsize));
    free(record.dptr);
  }
  Element* cred = nullptr;
  if (!Element::route_decode(s, cred)) return;
  a.credential = cred != nullptr;
  if (cred != nullptr) Element::discard(cred);
  s.skiprecord();
  s.encode();
  int code;
  std::string bytes;
  bool refused = false;
  {
    // The answer is copied under the lock and sent after its release, so a slow reader cannot hold
    // up the test's own calls.
    std::lock_guard<std::mutex> hold(mu_);
    code = history_code_;
    bytes = history_;
    for (const std::string& j : refused_) refused = refused || j == a.job;
    arrivals_.push_back(a);  // before the answer, as above
  }
  changed_.notify_all();
  if (a.number == 49) {
    if (!s.route(code)) return;
    // The file in pieces, then an empty piece.
    for (size_t at = 0; code == 1;) {
      datum d;
      // Twelve bytes go out as pieces of 5, 5, 2 and 0, the last ending the loop. A code other
      // than 1 sends no piece.
      size_t n = std::min<size_t>(5, bytes.size() - at);
      d.dptr = n > 0 ? &bytes[at] : nullptr;
      d.dsize = int(n);
      if (!s.route(d)) return;
      if (n == 0) break;
      at += n;
    }
  } else {
    int ack = refused ? 1 : 0;
    string msg = refused ? string("the schedd refused the job") : string("");
    if (!s.route(ack) || !s.route(msg)) return;
  }
  s.endofrecord(TRUE);
}

std::vector<StandInMaster::Arrival> StandInMaster::arrivals() {
  std::lock_guard<std::mutex> hold(mu_);
  return arrivals_;
}

// Counts every arrival since construction, not just new ones, so it returns at once if enough came
// earlier. False means the scaled time ran out.
bool StandInMaster::waitArrivals(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> hold(mu_);
  return changed_.wait_for(hold, std::chrono::milliseconds(scaledMs(timeout_ms)), [&] { return arrivals_.size() >= n; });
}
