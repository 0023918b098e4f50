// Startd information forwarding (see startd_info_forward.h).

#include "resmgr/startd_info_forward.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/net_process.h"
#include "lib/sdo/protocol_versions.h"
#include "lib/sdo/report_buffer.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "resmgr/regmgr_cmds.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"

namespace {

// Ends the sequence of name and group pairs in the buffer. The walk compares each name with it
// before looking for a group, so no group can travel under this name.
const char kEnd[] = "END";

// The bytes are released with free and the struct with delete, so a datum given here must have
// been allocated to match. The caller's pointer is nulled, which makes a second call harmless and
// marks the datum as no longer owned.
void freeDatum(datum*& d) {
  if (d == nullptr) return;
  free(d->dptr);
  delete d;
  d = nullptr;
}

// Whether 'host' is on the manager list of a region of the cluster.
bool isRegionManagerHost(const string& host) {
  // Without a cluster configuration no host counts as a region manager, so the inbound transaction
  // drops what it received.
  MvCluster* c = MvConfig::this_cluster;
  if (c == nullptr) return false;
  for (int i = 0; i < c->regionCount(); ++i) {
    if (resd_on_region_manager_list(c->regionAt(i), host)) return true;
  }
  return false;
}

// Puts the thread's current transaction back when it goes out of scope.
class CurrentTransaction {
 public:
  // Thread::txPtr hands back the value it replaces; keeping it lets these scopes nest.
  explicit CurrentTransaction(TransAction* tx) : previous(Thread::txPtr(tx)) {}
  ~CurrentTransaction() { Thread::txPtr(previous); }

 private:
  void* previous;
};

// Sets the thread's remote machine for one scope and restores the earlier one on every way out,
// including early returns.
class RemoteMachine {
 public:
  explicit RemoteMachine(Machine* m) : previous(Thread::remoteMachine(m)) {}
  ~RemoteMachine() { Thread::remoteMachine(previous); }

 private:
  void* previous;
};

// Decodes one group from 's' into the known group 'name', or into a scratch
// group that is thrown away (an unknown group is not passed on). When 'out'
// is set, a known group is encoded into it right after its decoding, with
// 'tx' current. Returns 0 on a decoding failure; 'known' and 'packed_ok'
// tell whether the group is known and was packed.
int applyGroup(MvStream& s, const string& name, MvStream* out, TransAction* tx, bool& known, bool& packed_ok) {
  const char* fn = "int forwardedstartdInfo(MvStream&, TransAction*, datum&)";
  packed_ok = true;
  // A group that is found comes with a reference under this label, given back at the end of the
  // function.
  MvMachineGroup* g = MvMachineGroup::find_machine_group(name.c_str(), fn);
  known = g != nullptr;
  dprintfx(D_MACHINE_GROUPS, "Receiving machine group %s.\n", name.c_str());
  s.decode();
  if (g == nullptr) {
    dprintfx(D_ALWAYS, "ForwardStartdInfo: machine group %s not found.\n", name.c_str());
    // The bytes of an unknown group must still be consumed: the stream has no other way here to
    // reach the next name, and skipping the decoding would read group data as a name.
    MvMachineGroup* scratch = new MvMachineGroup();
    scratch->get_ref(fn);
    Element& e = *scratch;
    int rc = s.route(e);
    scratch->rel_ref(fn);
    if (!rc) dprintfx(D_ALWAYS, "Unable to decode machine group %s.\n", name.c_str());
    return rc;
  }
  // The group guards its members with its own lock while it decodes and
  // encodes them.
  Element& e = *g;
  int rc = s.route(e);
  // The two failures are kept apart. A decoding failure returns 0 and ends the walk, since the
  // position in the input is lost; a packing failure only clears packed_ok, and the input can be
  // read on.
  if (!rc) {
    dprintfx(D_ALWAYS, "Unable to decode machine group %s.\n", name.c_str());
  } else if (out != nullptr) {
    CurrentTransaction current(tx);
    out->encode();
    string n = name;
    if (!out->route(n)) {
      dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer machine group name.\n");
      packed_ok = false;
    } else {
      dprintfx(D_DAEMON, "FORWARD_STARTD_INFO: Buffer machine group name %s successfully.\n", name.c_str());
      Element* ge = g;
      if (!out->route(ge)) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer MvMachineGroup.\n");
        packed_ok = false;
      } else {
        dprintfx(D_DAEMON, "FORWARD_STARTD_INFO: Buffer machine group successfully.\n");
      }
    }
    if (!packed_ok) dprintfx(D_ALWAYS, "Unable to encode machine group %s.\n", name.c_str());
  }
  g->rel_ref(fn);
  return rc;
}

// The walk shared by both forms. 'packed' null: apply only; otherwise the
// known groups are packed into a stream over 'packed', started anew after a
// group that fails to pack, and flushed into 'packed' at "END".
int walkDatum(MvStream& s, TransAction* tx, datum* packed) {
  MvStream* out = packed != nullptr ? new MvStream(*packed, XDR_ENCODE) : nullptr;
  if (out != nullptr) out->setRouteFlag(kStartdInfoToCmWord);
  int rc = 1;
  string name;
  s.decode();
  if (!s.route(name)) {
    dprintfx(D_ALWAYS, "Unable to decode machine group name.\n");
    rc = 0;
  }
  int groups = 0;
  while (rc && name != kEnd) {
    // Unknown groups count too. Exactly kMaxStartdInfoGroups groups are accepted; the next name
    // that is not "END" makes the whole walk fail, though the groups decoded before it stay
    // applied.
    if (++groups > kMaxStartdInfoGroups) {
      dprintfx(D_ALWAYS, "ForwardStartdInfo: more than %d machine groups; the rest is dropped.\n",
               static_cast<int>(kMaxStartdInfoGroups));
      rc = 0;
      break;
    }
    bool known = false, packed_ok = true;
    if (!applyGroup(s, name, out, tx, known, packed_ok)) {
      rc = 0;
      break;
    }
    if (out != nullptr && known && !packed_ok) {
      // What was packed so far is discarded; the later groups are applied
      // and packed into the emptied buffer.
      delete out;
      out = new MvStream(*packed, XDR_ENCODE);
      out->setRouteFlag(kStartdInfoToCmWord);
    }
    s.decode();
    if (!s.route(name)) {
      dprintfx(D_ALWAYS, "Unable to decode machine group name.\n");
      rc = 0;
    }
  }
  // The terminator is written only after the whole input was read. The flush has to succeed as
  // well, because the caller takes the bytes from the datum and not from the stream.
  if (rc && out != nullptr) {
    CurrentTransaction current(tx);
    out->encode();
    string end = kEnd;
    if (!out->route(end)) {
      dprintfx(D_ALWAYS, "Unable to buffer END.\n");
      rc = 0;
    } else if (!xdrbuf_flush(*out)) {
      rc = 0;
    }
    out->setRouteFlag(0);
  }
  delete out;
  return rc;
}

}  // namespace

// With no transaction and no output datum, the walk only updates the groups known here.
int forwardedstartdInfo(MvStream& s) { return walkDatum(s, nullptr, nullptr); }

int forwardedstartdInfo(MvStream& s, TransAction* tx, datum& out) {
  free(out.dptr);
  out.dptr = nullptr;
  out.dsize = 0;
  int rc = walkDatum(s, tx, &out);
  // A failed walk leaves the output empty, so the caller never sees a partial packing. Group
  // updates already decoded are not undone.
  if (!rc) {
    free(out.dptr);
    out.dptr = nullptr;
    out.dsize = 0;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Inbound from a region manager.

void ForwardStartdInfoInboundTransaction::do_command() {
  ResMgrMachine* m = resd_peer_machine(peer, "ForwardStartdInfo");
  if (m == nullptr) {
    streamStatus = 0;
    return;
  }
  // The whole buffer is read before the sender is checked, so a dropped report has still been
  // taken off the stream.
  datum* d = read_report_buffer(*stream, "Cannot receive context buffer from region at %s\n", m->name.c_str());
  if (d == nullptr) {
    streamStatus = 0;
    return;
  }
  // The drop leaves streamStatus alone, unlike the two failures above: the transfer itself worked,
  // only its content is not used.
  if (!isRegionManagerHost(m->name)) {
    dprintfx(D_ALWAYS, "ForwardStartdInfo: %s is no region manager host; its startd information is dropped.\n",
             m->name.c_str());
    freeDatum(d);
    return;
  }
  dprintfx(D_TRANSACTION, "@@@ ForwardStartdInfo machine %s\n", m->name.c_str());
  if (ResMgrDaemon* daemon = ResMgrDaemon::of(*this)) daemon->region_manager_update(m);
  // Ownership of the datum passes to the local transaction, which does the decoding later from the
  // machine's local queue.
  m->queueLocal(new ForwardStartdInfoLocalTransaction(m, d, ResMgrDaemon::of(*this)));
}

// Only the name of the sending machine is kept, not the pointer, so a queued transaction does not
// depend on that object staying alive; findOrigin looks it up again.
ForwardStartdInfoLocalTransaction::ForwardStartdInfoLocalTransaction(ResMgrMachine* m, datum* d,
                                                                     ResMgrDaemon* daemon)
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream),
      origin_name(m != nullptr ? m->name : string()),
      data(d),
      daemon(daemon) {
  origin(MV_XactRegMgr);
  destination(MV_XactResd);
}

// A result that is not null carries the lookup's reference, which the caller must release under
// the same label. If the machine found is of another type, its reference is released here and the
// result is null.
ResMgrMachine* ForwardStartdInfoLocalTransaction::findOrigin(const char* label) const {
  if (origin_name.length() == 0) return nullptr;
  MvMachine* m = MvMachine::find_machine(origin_name.c_str(), label);
  ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(m);
  if (r == nullptr && m != nullptr) m->rel_ref(label);
  return r;
}

// The datum is handed on in do_command; one that never ran is freed here.
ForwardStartdInfoLocalTransaction::~ForwardStartdInfoLocalTransaction() { freeDatum(data); }

// Applies the buffered groups to this daemon's own, then chooses what goes on to the central
// manager: the groups packed anew or the region manager's bytes as they came. Either way exactly
// one datum ends up with the outbound transaction, and any other is freed here. The schedds are
// served before the central manager's transaction is queued.
void ForwardStartdInfoLocalTransaction::do_command() {
  const char* fn = "virtual void ForwardStartdInfoLocalTransaction::do_command()";
  // Nothing is sent on a connection by this transaction, so it reports success whatever the
  // decoding yields.
  streamStatus = 1;
  if (data == nullptr) return;
  ResMgrDaemon* d = daemon;
  MvStream s(*data, XDR_DECODE);
  s.setRouteFlag(kStartdInfoFromRegMgrWord);
  ForwardStartdInfoOutboundTransaction* t;
  // In this branch the result of the decoding is ignored: the groups are updated as far as they
  // could be read, and the original bytes are passed on in any case.
  if (d == nullptr || !d->_s3_support) {
    forwardedstartdInfo(s);
    t = new ForwardStartdInfoOutboundTransaction(data);  // passed on unchanged
    // The outbound transaction owns the bytes now; without the null, the destructor would free
    // them a second time.
    data = nullptr;
  } else {
    datum* packed = new datum;
    t = new ForwardStartdInfoOutboundTransaction(nullptr);
    t->destination(MV_XactCM);  // the central-manager form: its word is in force while packing
    // On success the original is freed and the new packing sent; on failure the roles are swapped,
    // so the central manager still gets the region manager's report.
    if (forwardedstartdInfo(s, t, *packed)) {
      freeDatum(data);
      t->data = packed;
    } else {
      dprintfx(D_ALWAYS, "forwardedstartdInfo failed to decode/encode machine groups, send data from regmgr to CM.\n");
      t->data = data;
      data = nullptr;
      freeDatum(packed);
    }
  }
  dprintfx(D_DAEMON, "%s: Forwarding startd version to schedd daemons.\n", fn);
  if (d != nullptr) {
    // The empty list stands for the active schedds, and 1 selects the startds that came up since
    // the last such forwarding.
    Vector<ResMgrMachine*> none;
    d->forwardStartdUpdateInfoToSchedd(none, 1);
  }
  dprintfx(D_DAEMON, "%s: Forwarding startd update info to central manager daemon.\n", fn);
  MvMachine* cm = resd_central_manager(fn);
  if (cm != nullptr && d != nullptr) {
    d->queueCollector(t);
  } else {
    // A transaction that is not queued has no other holder, so taking and dropping one reference
    // disposes of it.
    t->get_ref(fn);
    t->rel_ref(fn);
  }
  if (cm != nullptr) cm->rel_ref(fn);
}

// ---------------------------------------------------------------------------
// Outbound to the central manager.

// The central-manager form of 228 (startd_forward.h).
void ForwardStartdInfoOutboundTransaction::sendDatumToCentralManager() {
  const char* fn = "virtual void ForwardStartdInfoOutboundTransaction::do_command()";
  MvMachine* cm = resd_central_manager(fn);
  if (cm != nullptr && cm->getLastKnownVersion() > kLastVersionWithoutCmStartdInfo) {
    dprintfx(D_ALWAYS, "Forwarding startd info to CM\n");
    stream->encode();
    // streamStatus takes the result of each step in turn, and the record is ended here only if the
    // datum went out, so the first failure is the one reported.
    if (!(streamStatus = stream->route(*data))) {
      dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
    } else if (!(streamStatus = stream->endofrecord(TRUE))) {
      dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
    }
  } else if (stream != nullptr) {
    // The header is out already: end its record so the connection stays in step.
    stream->endofrecord(TRUE);
  }
  if (cm != nullptr) cm->rel_ref(fn);
  freeDatum(data);
}

// The stream encodes into the member 'data', so the two belong together: whoever empties the datum
// must also start a new stream, as do_command does.
SendStartdInfoOutboundTransaction::SendStartdInfoOutboundTransaction()
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream),
      buf_stream(new MvStream(data, XDR_ENCODE)) {
  origin(MV_XactResd);
  destination(MV_XactCM);
}

SendStartdInfoOutboundTransaction::~SendStartdInfoOutboundTransaction() {
  free(data.dptr);
  data.dptr = nullptr;
  data.dsize = 0;
  delete buf_stream;
}

namespace {

// Every machine group in name order, each with a reference.
std::vector<MvMachineGroup*> allGroups(const char* label) {
  // Each group is taken off the list with its reference, which then belongs to the returned
  // vector; the caller has to release every one.
  UiList<MvMachineGroup> list;
  MvMachineGroup::machine_group_list(list, label);
  std::vector<MvMachineGroup*> out;
  for (MvMachineGroup* g = list.delete_first(); g != nullptr; g = list.delete_first()) out.push_back(g);
  return out;
}

}  // namespace

// Packs all groups into memory first and sends them as one datum, so a group that fails to pack
// leads to a record without data rather than a report cut off in the middle.
void SendStartdInfoOutboundTransaction::do_command() {
  const char* fn = "virtual void SendStartdInfoOutboundTransaction::do_command()";
  MvMachine* cm = resd_central_manager(fn);
  if (cm == nullptr) {
    if (stream != nullptr) stream->endofrecord(TRUE);
    return;
  }
  RemoteMachine remote(cm);
  int version = cm->getLastKnownVersion();
  cm->rel_ref(fn);
  // The exact complement of the test in sendDatumToCentralManager, so both ways of sending agree
  // on which central managers take the datum. The record is still ended for an older one.
  if (version <= kLastVersionWithoutCmStartdInfo) {
    if (stream != nullptr) stream->endofrecord(TRUE);
    return;
  }
  dprintfx(D_ALWAYS, "Forwarding startd info to CM\n");
  // Each run starts from an empty buffer, because a transaction that is retried may still hold the
  // bytes of its last attempt.
  free(data.dptr);
  data.dptr = nullptr;
  data.dsize = 0;
  delete buf_stream;
  buf_stream = new MvStream(data, XDR_ENCODE);
  buf_stream->setRouteFlag(routeFlag());
  buf_stream->encode();

  bool ok = true;
  // The references are taken before the lock and given back after it is released, so the groups
  // stay alive while they are encoded and no reference is dropped here under the lock.
  std::vector<MvMachineGroup*> groups = allGroups(fn);
  MV_READ_LOCK(MvMachineGroup::MvMachineGroupSync, "MvMachineGroupSync");
  for (MvMachineGroup* g : groups) {
    // Leaves the loop instead of returning, so that the lock and all the references are released
    // on failure too.
    if (!ok) break;
    string n = g->getName();
    if (!buf_stream->route(n)) {
      dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer machine group name.\n");
      ok = false;
    } else {
      dprintfx(D_DAEMON, "FORWARD_STARTD_INFO: Buffer machine group name %s success.\n", n.c_str());
      Element* e = g;
      if (!buf_stream->route(e)) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer MvMachineGroup.\n");
        ok = false;
      }
    }
  }
  MV_RELEASE_LOCK(MvMachineGroup::MvMachineGroupSync, "MvMachineGroupSync");
  for (MvMachineGroup* g : groups) g->rel_ref(fn);
  // Two groups A and B give the sequence "A", group, "B", group, "END"; with no group at all the
  // buffer holds just "END", which walkDatum reads as a valid, empty report.
  if (ok) {
    string end = kEnd;
    if (!buf_stream->route(end)) {
      dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer END.\n");
      ok = false;
    }
  }
  if (!ok) {
    stream->endofrecord(TRUE);
    return;
  }
  // Completes the bytes in 'data' before it is routed below; until then part of the encoding may
  // still sit in the stream.
  xdrbuf_flush(*buf_stream);
  buf_stream->setRouteFlag(0);
  stream->encode();
  if (!(streamStatus = stream->route(data))) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
  } else if (!(streamStatus = stream->endofrecord(TRUE))) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
  }
}

// The count is lowered before it is tested: starting from 3, two calls return RETRY (2 and 1 left)
// and the third returns DEQUEUE. The refresh is requested on each of them, the last included.
ReInitRC_t SendStartdInfoOutboundTransaction::reInit(int) {
  --_retries;
  if (ResMgrDaemon::theResMgr != nullptr) ResMgrDaemon::theResMgr->refreshStartdInfo();
  return _retries > 0 ? RETRY : DEQUEUE;
}

void resd_queue_startd_info_to_cm() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (d == nullptr) return;
  // Only checks that a central manager is known, which is why the reference is dropped at once;
  // the transaction looks it up again when it runs. Without a daemon or a central manager nothing
  // is queued.
  MvMachine* cm = resd_central_manager("resd_queue_startd_info_to_cm");
  if (cm == nullptr) return;
  cm->rel_ref("resd_queue_startd_info_to_cm");
  d->queueCollector(new SendStartdInfoOutboundTransaction());
}
