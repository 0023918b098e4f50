/*
 * Carries the failover roles' messages between masters and hands the incoming ones to the right
 * FailoverRole. Outgoing transactions write one record, empty or holding a manager name, and
 * decide in reInit() whether a failed one is tried again. Incoming commands share one handler,
 * which finds the role from the command number in kCommands, the table the senders use too, and
 * passes the peer's machine name on as the sender. Names read from a record are checked for shape
 * here, while the role decides whether they name a candidate.
 */
#include "master/failover_transactions.h"

#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "master/failover_host.h"
#include "master/manager_notifier.h"
#include "master/master.h"

namespace {

// Rows are indexed by RoleKind and have to keep its order. A number may stand in one row only,
// since the incoming handler searches the rows to find the role.
const RoleCommands kCommands[RoleKinds] = {
    {CMtimeoutCmd, CMnotifyCmd, CMheartbeatCmd, CMrequestCmd, CMretiringCmd},
    {RESDtimeoutCmd, RESDnotifyCmd, RESDheartbeatCmd, RESDrequestCmd, RESDretiringCmd},
    {RegMgrTimeoutCmd, RegMgrNotifyCmd, RegMgrHeartbeatCmd, RegMgrRequestCmd, RegMgrRetiringCmd},
};

// Names used in the arrival lines, per role.
const char* const kName[RoleKinds] = {"CM", "RESD", "RegMgr"};

int numberOf(RoleKind k, FailoverCommandOut::What w) {
  const RoleCommands& c = kCommands[k];
  return w == FailoverCommandOut::Heartbeat ? c.heartbeat : w == FailoverCommandOut::Request ? c.request : c.retiring;
}

// The longest manager name a notify or time-out may carry.
const int kMaxName = 255;

// Accepts 1 to 255 characters, so 256 is refused. The length is tested first, so the look at the
// first character does not touch an empty name.
bool acceptableName(const string& n) {
  return n.length() > 0 && n.length() <= kMaxName && n.c_str()[0] != '-';
}

}  // namespace

const RoleCommands& roleCommands(RoleKind k) { return kCommands[k]; }

// The base class is built before the members, so numberOf() gets the parameters k and w; kind and
// what are not set yet at that point.
FailoverCommandOut::FailoverCommandOut(RoleKind k, What w, SocketType type, Machine* t)
    : OutboundTransAction(numberOf(k, w), type), kind(k), what(w), target(t) {}

void FailoverCommandOut::do_command() {
  if (what == Heartbeat && target != nullptr) dprintfx(D_DAEMON, "Sending heartbeat to %s.\n", target->getName().c_str());
  // The message is the command number alone, so ending the record sends an empty one. With no
  // stream the status becomes 0, a failure.
  streamStatus = stream != nullptr && stream->endofrecord(TRUE);
}

ReInitRC_t FailoverCommandOut::reInit(int) {
  if (what == Retiring) return RETRY;
  // A heartbeat sent as a datagram is replaced by one over a stream to the same machine. The copy
  // has type SockStream, so it fails this test on its own reInit() and is dropped, which keeps the
  // fallback to a single step.
  if (what == Heartbeat && sockType == SockDgram && target != nullptr) {
    target->queueStreamMaster(new FailoverCommandOut(kind, Heartbeat, SockStream, target));
  }
  return DEQUEUE;
}

NotifyCommandOut::NotifyCommandOut(RoleKind k, const string& manager)
    : OutboundTransAction(kCommands[k].notify, SockStream), kind(k), manager_name(manager) {}

void NotifyCommandOut::do_command() {
  stream->encode();
  if (!stream->route(manager_name)) {
    const char* what[RoleKinds] = {"MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n",
                                   "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n",
                                   "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n"};
    dprintfx(D_ALWAYS, "%s", what[kind]);
    // Returns without ending the record, so the peer is not sent a complete record with a missing
    // name.
    streamStatus = 0;
    return;
  }
  streamStatus = stream->endofrecord(TRUE);
}

ReInitRC_t NotifyCommandOut::reInit(int) {
  // Tested before the counter, so a shutdown ends the retries however many are left.
  if (Master::theMaster != nullptr && Master::theMaster->shuttingDown()) {
    dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", __PRETTY_FUNCTION__);
    return DEQUEUE;
  }
  // The old value is compared, so a counter of 2 gives two retries and then DEQUEUE.
  return retries_left-- > 0 ? RETRY : DEQUEUE;
}

NotifyRecordingOut::NotifyRecordingOut(RoleKind k, const string& manager, Machine* t,
                                       std::shared_ptr<OldestVersion> v, std::shared_ptr<NoticeSync> s)
    : NotifyCommandOut(k, manager), target(t), version(std::move(v)), sync(std::move(s)) {}

NotifyRecordingOut::~NotifyRecordingOut() {
  // Released in the destructor rather than after sending, so a transaction dropped without being
  // sent releases it as well.
  if (sync) sync->release();
}

void NotifyRecordingOut::do_command() {
  NotifyCommandOut::do_command();
  // Runs after the send, and only when the creator passed both shared objects.
  if (version && sync) version->lower(remoteVersion());
}

int NotifyRecordingOut::remoteVersion() { return target != nullptr ? target->getLastKnownVersion() : -1; }

void failoverNotify(RoleKind k, InboundTransAction& tx, MvStream* stream, Machine* peer) {
  Master* m = Master::of(tx);
  if (m == nullptr || peer == nullptr) return;
  FailoverRole& role = m->failover()->role(k);
  const char* from = peer->getName().c_str();
  // This has to come before the list check and the decoding: the local daemon's record is empty,
  // and reading a name from it would fail.
  if (peer == m->getLocalMachine()) {
    // The local manager daemon announces itself: its record is empty.
    tx.setStreamStatus(stream->skiprecord());
    dprintfx(D_DAEMON, "%snotifyCommandIn::do_command: Notification received from local %s. Forwarding notifications "
             "to the cluster.\n", kName[k], kName[k]);
    // Only the region role is held to its list here; the other two roles go straight on to the
    // announcement.
    if (k == RegionManagerRole && !role.onList(peer->getName())) {
      dprintfx(D_ALWAYS, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local machine "
               "cannot be the region manager for local machine. So I will ginore this notification.\n");
      return;
    }
    role.localAnnouncement();
    return;
  }
  if (!role.onList(string(from)) && !m->failover()->forwardsNotices(k, string(from))) {
    // Only the master of a candidate or of a host that passes the notices
    // on names the manager; nothing is read.
    tx.setStreamStatus(stream->skiprecord());
    if (k == ResourceManagerRole) {
      dprintfx(D_ALWAYS, "RESD_NOTIFY: refused a notice from %s, which is not this master's machine.\n", from);
    } else {
      dprintfx(D_ALWAYS, "%s_NOTIFY: refused a notice from %s, which is not on the %s list.\n",
               k == RegionManagerRole ? "REGMGR" : kName[k], from, roleTexts(k).role);
    }
    return;
  }
  string name;
  stream->decode();
  // A failed route() skips skiprecord() and leaves ok at 0.
  int ok = stream->route(name) && stream->skiprecord();
  tx.setStreamStatus(ok);
  // A name such as "-x" is dropped here although the stream status stays good, because the record
  // itself arrived whole.
  if (!ok || !acceptableName(name)) {
    const char* what[RoleKinds] = {"CM_NOTIFY: Cannot receive central manager name.\n",
                                   "RESD_NOTIFY: Cannot receive resource manager name.\n",
                                   "REGMGR_NOTIFY: Cannot receive region manager name.\n"};
    dprintfx(D_ALWAYS, "%s", what[k]);
    return;
  }
  dprintfx(D_ALWAYS, "%s_NOTIFY: Received new %s: %s\n", k == RegionManagerRole ? "REGMGR" : kName[k],
           roleTexts(k).role, name.c_str());
  role.notify(string(from), name);
}

void FailoverCommandIn::do_command() {
  Master* m = Master::of(*this);
  if (m == nullptr || peer == nullptr) {
    streamStatus = 0;
    return;
  }
  const int number = commandNumber();
  // A number found in no row leaves this default, but then it matches none of the branches below
  // either, so no role is called.
  RoleKind k = CentralManagerRole;
  for (int i = 0; i < RoleKinds; ++i) {
    const RoleCommands& c = kCommands[i];
    if (number == c.timeout || number == c.notify || number == c.heartbeat || number == c.request ||
        number == c.retiring)
      k = static_cast<RoleKind>(i);
  }
  const RoleCommands& c = kCommands[k];
  FailoverRole& role = m->failover()->role(k);
  const string sender = peer->getName();
  if (number == c.notify) {
    failoverNotify(k, *this, stream, peer);
    return;
  }
  if (number == c.timeout) {
    stream->decode();
    // The record is read before the sender is judged, so a refused sender's record is consumed too
    // and the status describes the transfer, not the refusal.
    int ok = stream->route(manager) && stream->skiprecord();
    streamStatus = ok;
    // Only a daemon of this master's own machine reports a time-out.
    if (peer != m->getLocalMachine()) {
      dprintfx(D_ALWAYS, "%stimeout refused from %s, which is not this master's machine.\n", kName[k], sender.c_str());
      return;
    }
    if (!ok || !acceptableName(manager)) {
      const char* what[RoleKinds] = {"CM_TIMEOUT: Cannot receive central manager name.\n",
                                     "RESD_TIMEOUT: Cannot receive resource manager name.\n",
                                     "RegMgr_TIMEOUT: Cannot receive region manager name.\n"};
      dprintfx(D_ALWAYS, "%s", what[k]);
      return;
    }
    role.timeout(manager);
    return;
  }
  // Heartbeat, request and retiring carry an empty record.
  streamStatus = stream->skiprecord();
  if (number == c.heartbeat) {
    dprintfx(D_DAEMON, "%sheartbeatCommandIn::do_command: Received %sheartbeat from machine = %s\n", kName[k],
             kName[k], sender.c_str());
    dprintfx(D_TRANSACTION, "@@@ %sheartbeat machine %s\n", kName[k], sender.c_str());
    role.heartbeat(sender);
  } else if (number == c.request) {
    dprintfx(D_DAEMON, "%srequestCommandIn::do_command: Received %s_request from machine = %s\n", kName[k], kName[k],
             sender.c_str());
    role.request(sender);
  } else if (number == c.retiring) {
    dprintfx(D_DAEMON, "%sretiringCommand::do_command:Received %sretiring from machine = %s\n", kName[k], kName[k],
             sender.c_str());
    role.retiring(sender);
  }
}

void fillFailoverCommands(CommandTable* t) {
  const struct {
    int number;
    const char* name;
  } slots[] = {
      {CMtimeoutCmd, "CMtimeout"},         {CMnotifyCmd, "CMnotify"},
      {CMheartbeatCmd, "CMheartbeat"},     {CMrequestCmd, "CMrequest"},
      {CMretiringCmd, "CMretiring"},       {RegMgrNotifyCmd, "RegMgrNotify"},
      {RESDtimeoutCmd, "RESDtimeout"},     {RESDheartbeatCmd, "RESDheartbeat"},
      {RESDrequestCmd, "RESDrequest"},     {RESDretiringCmd, "RESDretiring"},
      {RegMgrTimeoutCmd, "RegMgrTimeout"}, {RegMgrHeartbeatCmd, "RegMgrHeartbeat"},
      {RegMgrRequestCmd, "RegMgrRequest"}, {RegMgrRetiringCmd, "RegMgrRetiring"},
  };
  // These numbers all lead to the same handler, which is why do_command() has to work out both
  // role and message from commandNumber().
  for (const auto& s : slots) t->initCmd(s.number, string(s.name), CommandDriver<FailoverCommandIn>::run);
}
