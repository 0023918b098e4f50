/*
 * Keeps the master's list of active schedds and hands out the public ones in rotating order. While
 * RESD_state is 2, a timer sends requests at growing intervals; each name in the reply is looked
 * up in the configuration, and the result replaces the whole list. List requests are answered from
 * that stored copy, without asking the central manager. active_schedd_lock guards both the list
 * and the rotation cursor.
 */
#include "master/schedd_hosts.h"

#include "lib/sdo/element.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "lib/config/config_data.h"
#include "lib/fwork/machine.h"
#include "master/master.h"

namespace {
// Ten minutes in milliseconds, where the doubling of the request interval ends.
constexpr int kLongestInterval = 600000;
}

void ActiveScheddList::setActiveSchedds(const std::vector<ScheddHost>& list) {
  MV_WRITE_LOCK(active_schedd_lock, "Active schedd list lock");
  active_schedd_hosts = list;
  MV_RELEASE_LOCK(active_schedd_lock, "Active schedd list lock");
}

// Each call starts one public schedd further on. With A public, B private, C public and the cursor
// at 0, the search starts at B, stops at C and returns C, A; the next call wraps and returns A, C.
std::vector<string> ActiveScheddList::getActivePublicSchedds() {
  std::vector<string> out;
  // The cursor moves, so the lock is taken for write.
  MV_WRITE_LOCK(active_schedd_lock, "Active schedd list lock");
  int n = static_cast<int>(active_schedd_hosts.size());
  int at = active_schedd_cursor + 1;
  // Covers the wrap and also a cursor left past the end when a shorter list was set.
  if (at >= n) at = 0;
  int found = -1;
  for (int i = 0; i < n && found < 0; ++i) {
    int p = (at + i) % n;
    if (active_schedd_hosts[p].public_schedd) found = p;
  }
  // Without a public schedd this stores -1, so the next search starts at index 0.
  active_schedd_cursor = found;
  if (found >= 0) {
    for (int i = 0; i < n; ++i) {
      const ScheddHost& h = active_schedd_hosts[(found + i) % n];
      if (h.public_schedd) out.push_back(h.name);
    }
  }
  MV_RELEASE_LOCK(active_schedd_lock, "Active schedd list lock");
  return out;
}

std::vector<string> ActiveScheddList::getActiveSchedds() {
  std::vector<string> out;
  MV_READ_LOCK(active_schedd_lock, "Active schedd list lock");
  for (const ScheddHost& h : active_schedd_hosts) out.push_back(h.name);
  MV_RELEASE_LOCK(active_schedd_lock, "Active schedd list lock");
  return out;
}

int ActiveScheddList::cursor() {
  MV_READ_LOCK(active_schedd_lock, "Active schedd list lock");
  int c = active_schedd_cursor;
  MV_RELEASE_LOCK(active_schedd_lock, "Active schedd list lock");
  return c;
}

// From 5000 the interval doubles to 320000 in six steps; the seventh would give 640000 and is cut
// to 600000.
int nextScheddHostInterval(int ms) {
  // A longer interval is kept as it is, and ms * 2 cannot overflow below.
  if (ms >= kLongestInterval) return ms;
  return ms * 2 < kLongestInterval ? ms * 2 : kLongestInterval;
}

ScheddHostTimer::~ScheddHostTimer() {
  update_interval(0);
  wait_till_inactive();
}

void ScheddHostTimer::IntervalAction() {
  // The two nulls make the transaction use the master's own list and lookup.
  if (send_) send_(new GetActiveScheddsOutboundTransaction(nullptr, nullptr));
  int ms = interval();
  // A stopped timer stays stopped; a wake-up alone does not arm it.
  if (ms > 0) update_interval(nextScheddHostInterval(ms));
}

GetActiveScheddsOutboundTransaction::GetActiveScheddsOutboundTransaction(
    ActiveScheddList* list, std::function<bool(const string&, ScheddHost&)> lookup)
    : OutboundTransAction(GetActiveScheddsCmd, SockStream), list_(list), lookup_(std::move(lookup)) {
  origin(MV_XactMaster);
  destination(MV_XactResd);
}

void GetActiveScheddsOutboundTransaction::do_command() {
  // The request has no body: ending the record sends it, and only then is the stream turned to
  // reading.
  streamStatus = stream->endofrecord(TRUE);
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
    return;
  }
  dprintfx(D_DAEMON, "Requesting list of active schedds from central manager.\n");
  stream->decode();
  ActiveScheddList* list = list_;
  std::function<bool(const string&, ScheddHost&)> lookup = lookup_;
  Master* m = Master::theMaster;
  if (list == nullptr && m != nullptr) list = &m->active_schedds;
  if (!lookup && m != nullptr) lookup = [m](const string& n, ScheddHost& h) { return m->scheddHostOf(n, h); };
  // Collected apart from the live list, so a reply that breaks off midway changes nothing.
  std::vector<ScheddHost> got;
  for (;;) {
    Element* e = nullptr;
    streamStatus = Element::route_decode(*stream, e);
    if (!streamStatus || e == nullptr) {
      if (e != nullptr) Element::discard(e);
      streamStatus = 0;
      dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
      return;
    }
    // An integer marks the end of the names.
    if (e->type() == MV_IntegerType) {
      // The queue skips to the end of the record.
      Element::discard(e);
      break;
    }
    string name;
    ScheddHost h;
    // A name that lookup does not find is left out of the list.
    if (e->to_string(name) && lookup && lookup(name, h)) got.push_back(h);
    Element::discard(e);
  }
  // A reply that yields no known schedd leaves the previous list in place.
  if (got.empty() || list == nullptr) return;
  dprintfx(D_DAEMON, "Received %d active schedds from central manager.\n", static_cast<int>(got.size()));
  list->setActiveSchedds(got);
}

void GetScheddListInboundTransaction::do_command() {
  Master* m = Master::of(*this);
  StringListElement* names = new StringListElement();
  // Without a master the reply is still sent, with an empty list.
  if (m != nullptr) names->values = m->active_schedds.getActivePublicSchedds();
  dprintfx(D_TRANSACTION, "@@@ GetScheddListTx\n");
  stream->encode();
  Element* e = names;
  streamStatus = stream->route(e);
  if (streamStatus) streamStatus = stream->endofrecord(TRUE);
  names->deallocate();
}

bool Master::scheddHostOf(const string& name, ScheddHost& out) {
  std::shared_ptr<const ConfigData> cfg;
  {
    std::lock_guard<std::mutex> hold(settings_lock);
    // The shared pointer keeps this configuration alive during the unlocked search, even if
    // config_data is replaced meanwhile.
    cfg = config_data;
  }
  if (!cfg) return false;
  for (const string& n : cfg->machineNames()) {
    if (Machine::nameCompare(n, name) != 0) continue;
    // The configuration's spelling is stored, which may differ from the name asked for.
    out.name = n;
    out.public_schedd = cfg->getBool(CFG_MACHINE, n.c_str(), "schedd_host") != 0;
    return true;
  }
  return false;
}

void Master::armScheddHostTimer(bool now) {
  if (RESD_state != 2) {
    theScheddHostTimer.update_interval(0);
    return;
  }
  theScheddHostTimer.start("ScheddHostTimer");
  // Arming again also undoes earlier doubling.
  theScheddHostTimer.update_interval(5000);
  // Must follow the arming: with an interval of 0 the action would send once and not rearm.
  if (now) theScheddHostTimer.wakeup();
}
