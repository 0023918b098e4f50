// Registration and the energy and power relay (see registration.h).

#include "regmgr/registration.h"

#include <map>
#include <memory>
#include <vector>

#include "lib/config/mv_cluster.h"
#include "lib/config/mv_region.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "regmgr/regmgr_daemon.h"
#include "regmgr/regmgr_flags.h"
#include "regmgr/regmgr_machine.h"

// Falls back to 234 when there is no daemon, when the resource manager is no known machine, or
// when its version is negative, that is, not yet learned. Callers therefore treat an unknown peer
// as a current one. The reference taken by find_machine is given back only after the version has
// been read.
int regmgr_resd_version() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (d == nullptr) return kOwnProtocolVersion;
  MvMachine* m = MvMachine::find_machine(d->resourceManagerName().c_str(), "regmgr_resd_version");
  int v = m != nullptr ? m->getLastKnownVersion() : -1;
  if (m != nullptr) m->rel_ref("regmgr_resd_version");
  return v < 0 ? kOwnProtocolVersion : v;
}

RegMgrNotifyOutboundTransAction::RegMgrNotifyOutboundTransAction()
    : OutboundTransAction(RegMgrNotifyCmd, SockStream) {
  origin(MV_XactRegMgr);
  destination(MV_XactMaster);
}

void RegMgrNotifyOutboundTransAction::do_command() {
  stream->encode();
  streamStatus = stream->endofrecord(TRUE);
}

RegMgrnotifyRESDOutboundTransaction::RegMgrnotifyRESDOutboundTransaction()
    : OutboundTransAction(RegMgrNotifyCmd, SockStream) {
  origin(MV_XactRegMgr);
  destination(MV_XactResd);
}

// Looks the region up by name in the installed cluster at the time of sending, not of queueing, so
// a message that waited carries the region then in force.
void RegMgrnotifyRESDOutboundTransaction::do_command() {
  dprintfx(D_TRANSACTION, "RegMgrnotifyRESDOutboundTransaction\n");
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  MvCluster* c = MvConfig::this_cluster;
  std::string region = d != nullptr ? d->regionName() : std::string();
  MvRegion* r = c != nullptr ? c->getRegion(string(region.c_str())) : nullptr;
  stream->encode();
  if (r == nullptr) {
    // The local machine's region is unknown: nothing can be registered.
    dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: No region object for region \"%s\".\n",
             region.c_str());
    // The peer still gets a complete, empty record, and the status is set to 1 whatever
    // endofrecord returned, so a missing region does not count as a failed transmission.
    stream->endofrecord(TRUE);
    streamStatus = 1;
    return;
  }
  dprintfx(D_DAEMON, "%s: notify resource manager %s that %s is the manager of region %s\n",
           __PRETTY_FUNCTION__, d->resourceManagerName().c_str(),
           d->localMachine() != nullptr ? d->localMachine()->name.c_str() : "", region.c_str());
  Element* e = r;
  if (!(streamStatus = stream->route(e))) {
    dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send MvRegion object.\n");
    return;
  }
  if (!(streamStatus = stream->endofrecord(TRUE))) {
    dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send endofrecord.\n");
    return;
  }
  // From version 230 on, a registration is followed by a coefficient request. fetchQueued comes
  // first, so that the energy object knows of the fetch before its answer can arrive. An unknown
  // version counts as 234 and gets the request too.
  if (regmgr_resd_version() > 229) {
    d->energy.fetchQueued();
    d->queueResourceManager(new GetEnergyCoefficientsOutboundTransaction());
  }
}

RegMgrInfoOutboundTransAction::RegMgrInfoOutboundTransAction()
    : OutboundTransAction(RegmgrInfoTransaction, SockStream) {
  origin(MV_XactRegMgr);
  destination(MV_XactResd);
}

void RegMgrInfoOutboundTransAction::do_command() {
  stream->encode();
  if (!(streamStatus = stream->endofrecord(TRUE))) {
    dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to resource manager.\n", __PRETTY_FUNCTION__);
    return;
  }
  int v = regmgr_resd_version();
  // Only some versions acknowledge: 225 and 234 do, 222, 230 and 231 do not. Reading from one that
  // does not would wait for an int that is never sent, so the command ends here with the status of
  // the sent record.
  if (!((v >= 223 && v <= 229) || v > 231)) return;
  stream->decode();
  int ack = 1;
  if (!(streamStatus = stream->route(ack))) {
    dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from resource manager.\n", __PRETTY_FUNCTION__);
    return;
  }
  // Only the registration is queued, not another 208; the next 208 comes with the periodic update
  // and shows whether the registration was taken.
  if (ack == -1) {
    dprintfx(D_ALWAYS,
             "%s: The resource manager does not recognize this region manager. Initiating a RegMgrNotify "
             "transaction.\n",
             __PRETTY_FUNCTION__);
    if (RegMgrDaemon::theRegMgr != nullptr)
      RegMgrDaemon::theRegMgr->queueResourceManager(new RegMgrnotifyRESDOutboundTransaction());
  }
}

// Handles a change of resource manager in steps that each guard the next: read the name, check the
// sender, check the name, switch the queue, and only then register. A return before the switch
// leaves the current resource manager in place.
void RESDnotifyInboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  dprintfx(D_TRANSACTION, "@@@ RESDnotifyInboundTransaction\n");
  stream->decode();
  if (!(streamStatus = stream->route(resource_manager))) {
    dprintfx(D_ALWAYS, "RESD_NOTIFY: Can't receive RESD name from master.\n");
    return;
  }
  if (d == nullptr || !d->peerIsLocal(peer, "RESDnotify")) return;
  if (resource_manager.length() == 0 || resource_manager.c_str()[0] == '-') {
    dprintfx(D_ALWAYS, "RESD_NOTIFY: The resource manager name \"%s\" is refused.\n",
             resource_manager.c_str());
    return;
  }
  dprintfx(D_ALWAYS, "RESDnotifyStartd resmgr %s\n", resource_manager.c_str());
  // The queue's destination must change before anything is queued, so that both messages go to the
  // new resource manager. The registration goes ahead of the 208, which would otherwise find this
  // region manager unknown and be answered with -1.
  if (d->resdChange(resource_manager.c_str()) != 0) return;
  d->queueResourceManager(new RegMgrnotifyRESDOutboundTransaction());
  d->queueResourceManager(new RegMgrInfoOutboundTransAction());
  d->adapters.resetAll();
}

GetEnergyCoefficientsOutboundTransaction::GetEnergyCoefficientsOutboundTransaction()
    : OutboundTransAction(GetEnergyCoEfficientsCmd, SockStream) {
  origin(MV_XactRegMgr);
  destination(MV_XactResd);
}

// Whatever happens on the connection, the energy object gets an answer when there is a daemon:
// fetchQueued announced a fetch, and a failed one is reported as -1 with no object.
void GetEnergyCoefficientsOutboundTransaction::do_command() {
  dprintfx(D_DAEMON, "RegMgr: get coefficients from Resource Manager.\n");
  stream->encode();
  if (!stream->endofrecord(TRUE)) dprintfx(D_ALWAYS, "GetEnergyCoefficients: Failed to send endofrecord.\n");
  stream->decode();
  int has_data = -1, s3 = 0;
  bool read = stream->route(has_data) && stream->route(s3);
  if (!read) s3 = 0;
  Element* coefficients = nullptr;
  // The object is on the stream only when has_data is 1. If it cannot be decoded, the answer
  // becomes -1, so that has_data of 1 is not passed on without coefficients.
  if (read && has_data == 1 && !Element::route_decode(*stream, coefficients)) {
    dprintfx(D_ALWAYS, "ENERGY: Error while receiving node coefficients from %s .\n", peerName());
    coefficients = nullptr;
    has_data = -1;
  }
  dprintfx(D_DAEMON, "%s: resmgr has energy data = %d, s3 state = %d.\n", __PRETTY_FUNCTION__, has_data, s3);
  if (RegMgrDaemon::theRegMgr != nullptr) {
    // If the second int fails to arrive, has_data may already hold 1 or 0; -1 is passed instead.
    // The pointer is handed over here; without a daemon it is discarded below.
    RegMgrDaemon::theRegMgr->energy.answer(read ? has_data : -1, s3, coefficients);
  } else if (coefficients != nullptr) {
    Element::discard(coefficients);
  }
  // The status reflects the two ints only: an object that failed to decode has been reported as -1
  // above and leaves the status at 1.
  streamStatus = read ? 1 : 0;
}

void RegMgrCoefficientsCommand::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (d == nullptr || !d->peerInRegion(peer, "GetNodeCoEfficients")) return;
  // Shared ownership keeps the coefficients alive while they are being sent, even if a new answer
  // replaces them meanwhile.
  std::shared_ptr<Element> coefficients;
  int has = d->energy.forStartd(&coefficients);
  if (has < 0 && d->energy.preparing())
    dprintfx(D_DAEMON, "%s: The regmgr is downloading coefficients, try later.\n", __PRETTY_FUNCTION__);
  dprintfx(D_DAEMON, "%s: send back hasEngData %d to startd.\n", __PRETTY_FUNCTION__, has);
  stream->encode();
  streamStatus = stream->route(has);
  if (streamStatus && has > 0 && coefficients) {
    Element* e = coefficients.get();
    streamStatus = stream->route(e);
  }
  // The end of record is sent only if all before it went out; otherwise && skips it and the status
  // becomes 0.
  if (!(streamStatus = streamStatus && stream->endofrecord(TRUE)))
    dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send end of record for node %s.\n", __PRETTY_FUNCTION__,
             peerName());
}

void RegMgrPowerModeInboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  dprintfx(D_DAEMON, "SendPowerModeCmdInboundTransaction: recv power mode from compute node %s.\n",
           peerName());
  if (d == nullptr || !d->peerInRegion(peer, "SendPowerModeCmd")) return;
  int v = remoteVersion();
  // A startd known to be at version 229 or below is ignored before anything is read. 230 passes,
  // and so does a negative, unknown version.
  if (v >= 0 && v <= 229) return;
  stream->decode();
  string node;
  if (!(streamStatus = stream->route(node))) {
    dprintfx(D_ALWAYS, "Cannot receive power mode from startd at %s\n", peerName());
    return;
  }
  // The relay is a transaction of its own on the resource manager's queue, so the startd's request
  // ends without waiting for it.
  d->queueResourceManager(new SendPowerModeOutboundTransaction(node));
  dprintfx(D_DAEMON, "SendPowerModeCmdInboundTransaction: leave.\n");
}

SendPowerModeOutboundTransaction::SendPowerModeOutboundTransaction(const string& node)
    : OutboundTransAction(SendPowerModeCmd, SockStream), data(node) {
  origin(MV_XactRegMgr);
  destination(MV_XactResd);
  dprintfx(D_DAEMON, "SendPowerModeOutboundTransaction: send power state to %s.\n", "resource manager");
}

void SendPowerModeOutboundTransaction::do_command() {
  stream->encode();
  if (!(streamStatus = stream->route(data))) {
    dprintfx(D_ALWAYS, "SendPowerModeOutboundTransaction: Failed to send machine's power state to %s.\n",
             "Resource Manager");
  } else if (!(streamStatus = stream->endofrecord(TRUE))) {
    dprintfx(D_ALWAYS, "SendPowerModeOutboundTransaction: Failed to send endofrecord to %s.\n",
             "Resource Manager");
  }
}

GetPowerStateOutboundTransaction::GetPowerStateOutboundTransaction()
    : OutboundTransAction(GetPowerStateCmd, SockStream) {
  origin(MV_XactRegMgr);
  destination(MV_XactResd);
}

void GetPowerStateOutboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  stream->encode();
  // Below version 230 the peer gets an empty record and no answer is read.
  if (d == nullptr || regmgr_resd_version() < 230) {
    streamStatus = stream->endofrecord(TRUE);
    return;
  }
  string region(d->regionName().c_str());
  if (!(streamStatus = stream->route(region) && stream->endofrecord(TRUE))) {
    dprintfx(D_ALWAYS, "%s: Failed to send region name %s.\n", __PRETTY_FUNCTION__, region.c_str());
    return;
  }
  stream->decode();
  int n = 0;
  // The count comes from the peer and sizes both loops, so it is checked first. 0 is valid and
  // hands on an empty map; 200001 is refused.
  if (!(streamStatus = stream->route(n)) || n < 0 || n > 200000) {
    dprintfx(D_ALWAYS, "%s: Failed to receive size of host list.\n", __PRETTY_FUNCTION__);
    streamStatus = 0;
    return;
  }
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    string s;
    if (!stream->route(s)) {
      dprintfx(D_ALWAYS, "%s: Failed to receive host list.\n", __PRETTY_FUNCTION__);
      streamStatus = 0;
      return;
    }
    names.push_back(s.c_str());
  }
  // All names come first, then all states, paired by position: names a, b and states 0, 1 give
  // a=0, b=1. A name sent twice keeps its later state. The map is handed on only when complete, so
  // a transfer that breaks off changes nothing.
  std::map<std::string, int> states;
  for (int i = 0; i < n; ++i) {
    int v = 0;
    if (!stream->route(v)) {
      dprintfx(D_ALWAYS, "%s: Failed to receive power state list.\n", __PRETTY_FUNCTION__);
      streamStatus = 0;
      return;
    }
    states[names[static_cast<size_t>(i)]] = v;
  }
  d->energy.powerStates(states);
  dprintfx(D_DAEMON, "%s: Leave, host list size = %d.\n", __PRETTY_FUNCTION__, n);
}
