// The framework's part of every daemon's command table: the requests the
// local master relays to the daemons of its node. A daemon fills its own
// slots after these and may replace them.
//
// Bodies: 36 a text (host name) and an int (protocol version); 111 and 112
// one integer element (1 on, 0 off), answered with one int (1 done, -1 not
// understood or refused); 170 and 229 an empty record.
//
// 36, 111 and 112 change how this daemon treats its peers and whether it
// logs: only the local master may send them, that is a connection from this
// host that proves a daemon sent it and whose word names the master as its
// origin. A request from anyone else is read, logged and not acted on.

#include "lib/fwork/all_commands.h"
#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/net_process.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

namespace {

MvNetProcess* process() { return MvNetProcess::theMvNetProcess; }

// Whether the request on 's' from 'peer' comes from the local master; logs
// a refusal.
bool fromLocalMaster(MvStream& s, Machine* peer, const char* what) {
  MvNetProcess* p = process();
  bool ok = p != nullptr && peer != nullptr && peer == p->getLocalMachine() && s.peerIsDaemon() &&
            routeFlagOrigin(s.routeFlag()) == MV_XactMaster;
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: %s from %s refused: only the local master may send it.\n",
             p != nullptr ? p->myName() : "MvNetProcess", what, peer != nullptr ? peer->getName().c_str() : "unknown");
  }
  return ok;
}

// 36: a peer's protocol version is to be learned again.
class ProtocolResetInbound : public InboundTransAction {
 public:
  ProtocolResetInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    string host;
    int version = -1;
    stream->decode();
    streamStatus = stream->route(host) && stream->route(version);
    if (!streamStatus) {
      dprintfx(D_ALWAYS, "%s: Malformed protocol reset from %s.\n", __PRETTY_FUNCTION__, peerName());
      return;
    }
    if (!fromLocalMaster(*stream, peer, "Protocol reset")) return;
    if (process() != nullptr) process()->protocolReset(host, version);
  }
};

// 111 and 112: a switch, one integer element; answers one int.
class BinaryControlInbound : public InboundTransAction {
 public:
  BinaryControlInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    Element* e = nullptr;
    int on = 0;
    stream->decode();
    streamStatus = Element::route_decode(*stream, e);
    int answer = -1;
    if (streamStatus && e != nullptr && e->to_int(on)) {
      int number = static_cast<int>(routeFlagNumber(stream->routeFlag()));
      if (fromLocalMaster(*stream, peer, "Control request") && process() != nullptr)
        answer = process()->binaryControl(number, on) == 0 ? 1 : -1;
    } else {
      dprintfx(D_ALWAYS, "%s: Malformed control request from %s.\n", __PRETTY_FUNCTION__, peerName());
    }
    if (e != nullptr) Element::discard(e);
    if (!streamStatus) return;
    stream->encode();
    streamStatus = stream->route(answer) && stream->endofrecord(TRUE);
  }
};

// 170 and 229: empty requests.
class DumpInbound : public InboundTransAction {
 public:
  DumpInbound(MvStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    int number = static_cast<int>(routeFlagNumber(stream->routeFlag()));
    if (process() == nullptr) return;
    if (number == DumplogsCmd) {
      process()->dumpLogs();
    } else {
      process()->dumpLocks();
    }
  }
};

}  // namespace

CommandTable* MvNetProcess::initCommandTable() {
  CommandTable* t = new CommandTable(EndOfCommands);
  t->initCmd(ProtocolResetCmd, "ProtocolReset", CommandDriver<ProtocolResetInbound>::run);
  t->initCmd(ControlLogCmd, "ControlLog", CommandDriver<BinaryControlInbound>::run);
  t->initCmd(ControlSavelogCmd, "ControlSavelog", CommandDriver<BinaryControlInbound>::run);
  t->initCmd(DumplogsCmd, "Dumplogs", CommandDriver<DumpInbound>::run);
  t->initCmd(DumplocksCmd, "Dumplocks", CommandDriver<DumpInbound>::run);
  return t;
}

void MvNetProcess::protocolReset(const string& host, int version) {
  dprintfx(D_ALWAYS, "%s: Protocol reset for %s (version %d).\n", myName(), host.c_str(), version);
  forEachPeer([&](Machine* m) {
    if (m->nameCompare(host) == 0) m->setLastKnownVersion(version);
  });
}

int MvNetProcess::binaryControl(int number, int on) {
  if (number == ControlLogCmd) {
    dprintfx(D_ALWAYS, "%s: Logging turned %s by request.\n", myName(), on ? "on" : "off");
    Printer* p = Printer::acquireDefPrinter();
    if (p != nullptr) {
      if (on) {
        p->enablePrint(p->getPrintFlags());
      } else {
        p->disablePrint();
      }
      p->rel_ref();
    }
    return 0;
  }
  if (number == ControlSavelogCmd) {
    saveLogs = on ? 1 : 0;
    dprintfx(D_ALWAYS, "%s: Saving of logs turned %s by request.\n", myName(), on ? "on" : "off");
    return 0;
  }
  return -1;
}

void MvNetProcess::dumpLogs() { dprintfx(D_ALWAYS, "%s: Log dump requested.\n", myName()); }

void MvNetProcess::dumpLocks() {
  dprintfx(D_ALWAYS, "%s: Lock dump: configuration lock %s, %d shared locks.\n", myName(), configState(),
           sharedCount());
}
