/*
 * Receives control requests, proves who sent them and passes them on to the daemons of this node.
 * ControlCommand decodes the parameters and an optional credential, sends its reply, and only then
 * calls Master::controlAction, which acts in the master itself or queues outbound transactions.
 * Relays other than flush look up daemon_processes under daemon_list_lock and queue a separate
 * transaction object for each daemon that has an entry. Parameters are reference counted, because
 * a queued relay can outlive the request that brought them. The ports the queues connect to are
 * worked out at the end.
 */
#include "master/master_control.h"

#include <strings.h>
#include <sys/types.h>

#include "lib/config/config_data.h"
#include "lib/fwork/machine.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "master/master.h"
#include "platform/mvrapi/api/mvr_query_cred.h"

namespace {

// Longest credential text a control request may carry.
constexpr int kMaxCredentialLength = 4096;

struct TypeWord {
  int type;
  const char* word;
};

// Doubles as the list of accepted types: ControlCommand refuses a type without an entry. A new
// type needs an entry here and a case in Master::controlAction; with the entry alone it would be
// answered with 0 and then do nothing.
const TypeWord kTypeWords[] = {
    {SHUTDOWN, "SHUTDOWN"},       {RECYCLE, "RECYCLE"},           {REREAD_CONFIG, "RECONFIG"},
    {DRAIN, "DRAIN"},             {DRAINSTARTD, "DRAINSTARTD"},   {DRAINSCHEDD, "DRAINSCHEDD"},
    {DRAINCLASS, "DRAINCLASS"},   {FLUSH, "FLUSH"},               {SUSPEND, "SUSPEND"},
    {RESUME, "RESUME"},           {RESUMESTARTD, "RESUMESTARTD"}, {RESUMESCHEDD, "RESUMESCHEDD"},
    {RESUMECLASS, "RESUMECLASS"}, {CAPTURE, "CAPTURE"},           {DUMPLOGS, "DUMPLOGS"},
    {DUMPLOCKS, "DUMPLOCKS"},
};

// Whether the connection proves that 'user' sent the request: the peer
// credentials of the Unix socket, else the MUNGE credential 'cred'.
bool identityProven(MvStream& s, const string& user, const string& cred, bool has_cred, const char* from) {
  if (user.length() == 0) return false;
  uid_t uid;
  string name;
  // When the socket can name its peer, that answer is final: a mismatch is refused here even if
  // the request also carries a credential.
  if (mvr_peer_uid(s.get_fd(), uid) == 0) {
    if (mvr_user_name(uid, name) == 0 && name == user) return true;
    dprintfx(D_ALWAYS, "Control: local user %d claims to be %s; not verified.\n", static_cast<int>(uid), user.c_str());
    return false;
  }
  if (!has_cred) {
    dprintfx(D_ALWAYS, "Control: request of %s from %s carries no credential; not verified.\n", user.c_str(), from);
    return false;
  }
  string payload, why;
  if (mvr_munge_decode(cred, uid, payload, why) != 0) {
    dprintfx(D_ALWAYS, "Control: credential of %s from %s refused: %s\n", user.c_str(), from, why.c_str());
    return false;
  }
  // Three things must agree: the text inside the credential, the claimed user, and the account
  // name of the uid that MUNGE reports. A credential made by uid 1001, account "bob", with the
  // payload "alice" fails for both names: for "alice" the account differs, for "bob" the payload
  // does.
  if (payload == user && mvr_user_name(uid, name) == 0 && name == user) return true;
  dprintfx(D_ALWAYS, "Control: credential of uid %d does not vouch for %s; not verified.\n", static_cast<int>(uid),
           user.c_str());
  return false;
}

// The argument must be passed as a Master*, since the cast from void* does no conversion between
// classes.
void recycleThread(void* self) { static_cast<Master*>(self)->restart_master(); }

// The range is tested on the 64-bit value before it is narrowed, so an oversized number cannot
// wrap into a valid port. A setting of 9700 is used as it is; 0, -1 and 70000 all give the
// fallback.
int portOf(const ConfigData& cfg, const char* keyword, int fallback) {
  int64_t p = cfg.globalInt(keyword, 0);
  return p > 0 && p < 65536 ? static_cast<int>(p) : fallback;
}

}  // namespace

const char* controlTypeWord(int type) {
  for (const TypeWord& t : kTypeWords) {
    if (t.type == type) return t.word;
  }
  return nullptr;
}

// --- inbound -----------------------------------------------------------

void ControlCommand::do_command() {
  // The reference taken here covers the whole request, and each way out of this method has to
  // release it. A relay that needs the parameters for longer takes its own.
  CtlParms* parms = new CtlParms(CMD_FROM_USER);
  parms->get_ref("ControlCommand");
  dprintfx(D_TRANSACTION, "@@@ Control\n");
  stream->decode();
  Element* e = parms;
  streamStatus = Element::route_decode(*stream, e);
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
    parms->rel_ref("ControlCommand");
    return;
  }
  // The credential that follows the parameters: a text, or missing.
  string cred;
  bool has_cred = false;
  Element* c = nullptr;
  // A missing credential is no error at this point; it only leaves has_cred false, which matters
  // when the socket cannot name the peer. A value that is not a string, is empty or is longer than
  // kMaxCredentialLength is treated as missing too. Whatever element was decoded is discarded,
  // usable or not.
  if (Element::route_decode(*stream, c) && c != nullptr) {
    has_cred = c->type() == MV_StringType && c->to_string(cred) && cred.length() > 0 &&
               cred.length() <= kMaxCredentialLength;
  }
  if (c != nullptr) Element::discard(c);
  stream->skiprecord();
  dprintfx(D_DAEMON, "Received Control command \n");

  Master* m = Master::of(*this);
  const char* from = peer != nullptr ? peer->getName().c_str() : "unknown";
  // The order matters: m is tested before it is used, and the name in the parameters counts for
  // nothing until identityProven has confirmed it. Because admin implies that m is not null, the
  // call to controlAction below needs no further test.
  bool admin = m != nullptr && identityProven(*stream, parms->getName(), cred, has_cred, from) &&
               m->isAdministrator(parms->getName(), *stream);
  int reply = 0;
  if (!admin) {
    dprintfx(D_ALWAYS, "Only the Morvane administrator is permitted to issue control commands.\n");
    reply = -1;
  } else if (controlTypeWord(parms->getType()) == nullptr) {
    // A type the master does not act on is no success.
    dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n",
             parms->getName().c_str(), static_cast<int>(parms->getUid()), from);
    reply = -1;
  }
  // The reply goes out before the action, so a shutdown or recycle cannot take the connection away
  // first. A 0 therefore means that the request was accepted, not that its work succeeded.
  stream->encode();
  streamStatus = stream->route(reply);
  if (streamStatus) streamStatus = stream->endofrecord(TRUE);
  if (reply == 0) m->controlAction(parms, from);
  parms->rel_ref("ControlCommand");
}

void MasterProtocolResetCommand::do_command() {
  dprintfx(D_TRANSACTION, "@@@ ProtocolReset\n");
  string host;
  int number = -1;
  stream->decode();
  // The host comes first and then the number, the order in which OutProtocolResetCommand writes
  // them.
  streamStatus = stream->route(host) && stream->route(number);
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "%s: Malformed protocol reset from %s.\n", __PRETTY_FUNCTION__, peerName());
    return;
  }
  stream->skiprecord();
  Master* m = Master::of(*this);
  if (m == nullptr) return;
  // The master handles the reset first, then reset_protocol queues the same pair to the daemons on
  // this node.
  m->protocolReset(host, number);
  m->reset_protocol(host, number);
}

// The exchange reads and clears the flag in one step, so of two requests arriving together only
// one sees a value other than 0 and sends the mail. The flag is cleared before the mail is built,
// which means a mail that fails is not tried again by a later request.
void DisableSavelogCommandIn::do_command() {
  dprintfx(D_TRANSACTION, "@@@ DisableSavelog\n");
  Master* m = Master::of(*this);
  // One mail until the next reconfiguration.
  if (m == nullptr || m->showMessageSaveDir.exchange(0) == 0) return;
  string subject, body;
  dprintfToBuf(subject, D_ALWAYS | D_CATALOG, 22, 32, "Morvane Problem\n");
  dprintfToBuf(body, D_ALWAYS | D_CATALOG, 22, 66,
               "%1$s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
               "disabled.\n",
               dprintf_command());
  dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", __PRETTY_FUNCTION__);
  dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", __PRETTY_FUNCTION__);
  m->mail_to_admin(subject.c_str(), body.c_str(), 0);
}

// --- outbound ----------------------------------------------------------

EmptyRelayCommand::EmptyRelayCommand(int number, ReInitRC_t on_failure)
    : OutboundTransAction(number, SockStream), on_failure_(on_failure) {
  origin(MV_XactMaster);
}

// Sends no data of its own, just the end of the record.
void EmptyRelayCommand::do_command() { streamStatus = stream->endofrecord(TRUE); }

CtlParmsRelayCommand::CtlParmsRelayCommand(int number, CtlParms* parms)
    : OutboundTransAction(number, SockStream), ctlparms(parms) {
  origin(MV_XactMaster);
  // The transaction is sent from a queue, possibly after the caller has released its own
  // reference, so it holds one until the destructor runs.
  if (ctlparms != nullptr) ctlparms->get_ref("CtlParmsRelayCommand");
}

CtlParmsRelayCommand::~CtlParmsRelayCommand() {
  if (ctlparms != nullptr) ctlparms->rel_ref("CtlParmsRelayCommand");
}

void CtlParmsRelayCommand::do_command() {
  Element* e = ctlparms;
  streamStatus = stream->route(e);
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "Cannot send the control parameters of %s.\n", all_commands_name(command));
    return;
  }
  streamStatus = stream->endofrecord(TRUE);
}

// Sends the switch as an integer element, then turns the stream round and waits for an integer
// answer. Only 1 means on: 0 and 2 are both sent as 0. The value of the answer is not examined;
// whether it arrived decides streamStatus.
void BinaryControlCommand::do_command() {
  const char* name = all_commands_name(command);
  dprintfx(D_DAEMON, "Turning %s %s.\n", name, _on_off == 1 ? "on" : "off");
  Element* value = Element::allocate_int(_on_off == 1 ? 1 : 0);
  if (!stream->route(value)) dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
  streamStatus = stream->endofrecord(TRUE);
  if (!streamStatus) dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
  stream->decode();
  int answer = -1;
  // The queue skips to the end of the reply's record.
  streamStatus = stream->route(answer);
  if (value != nullptr) value->deallocate();
}

// Allows a fixed number of further attempts, whatever the argument says. With retries_left at 2,
// two failures give RETRY and the third gives DEQUEUE.
ReInitRC_t BinaryControlCommand::reInit(int) {
  if (retries_left > 0) {
    --retries_left;
    return RETRY;
  }
  return DEQUEUE;
}

// The startd flag is sent before the schedd flag. Nothing in the message labels them, so the
// receiver can tell them apart by position only.
void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
  stream->encode();
  streamStatus = stream->route(startd_runs);
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
    return;
  }
  streamStatus = stream->route(schedd_runs);
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
    return;
  }
  streamStatus = stream->endofrecord(TRUE);
}

void OutProtocolResetCommand::do_command() {
  stream->encode();
  streamStatus = stream->route(host_) && stream->route(number_);
  if (streamStatus) streamStatus = stream->endofrecord(TRUE);
}

// --- the master's side -------------------------------------------------

bool Master::isAdministrator(const string& user, const NetRecordStream& stream) {
  std::shared_ptr<const MasterSettings> s = settings();
  if (!s || user.length() == 0) return false;
  if (strcasecmp(s->security.c_str(), "TRELVO") == 0) {
    const CredTrelvo* cred = stream.getCred();
    return cred != nullptr && cred->userInSecAdminGroup() != 0;
  }
  for (const string& a : s->admins) {
    if (a == user) return true;
  }
  return false;
}

// Runs on the thread of the connection. Recycling and reconfiguring get threads of their own, and
// if one cannot be started that is only logged, because the sender already has its reply. In the
// drain and resume calls, 1 stands for the schedd, 2 for the startd and 3 for both.
void Master::controlAction(CtlParms* parms, const char* from) {
  const char* word = controlTypeWord(parms->getType());
  if (word == nullptr) return;
  dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", word, parms->getName().c_str(),
           static_cast<int>(parms->getUid()), from);
  switch (parms->getType()) {
    case SHUTDOWN: shutdownCmd(); break;
    case RECYCLE:
      // Waits for the listeners, so not on a connection's own thread.
      if (Thread::start(&recycleThread, this, 1, "recycle") < 0)
        dprintfx(D_ALWAYS, "Cannot start new recycle thread.\n");
      break;
    case REREAD_CONFIG:
      if (Thread::start(&Master::reconfigThread, this, 1, "reconfig") < 0)
        dprintfx(D_ALWAYS, "Cannot start new reconfiguration thread.\n");
      break;
    case DRAIN: sendDrainCommand(3); break;
    case DRAINSTARTD: sendDrainCommand(2); break;
    case DRAINSCHEDD: sendDrainCommand(1); break;
    case DRAINCLASS: sendDrainClassCommand(2, parms); break;
    case FLUSH: sendFlushCommand(); break;
    case SUSPEND: sendSuspendCommand(); break;
    case RESUME: sendResumeCommand(3); break;
    case RESUMESTARTD: sendResumeCommand(2); break;
    case RESUMESCHEDD: sendResumeCommand(1); break;
    case RESUMECLASS: sendResumeClassCommand(2, parms); break;
    case CAPTURE: sendAcctEventCommand(parms); break;
    case DUMPLOGS: sendDumplogsCommand(); break;
    case DUMPLOCKS: sendDumplocksCommand(); break;
    default: break;
  }
}

namespace {

// Queues 'tx' to the startd or schedd of 'm'; the queue owns it.
void queueToDaemon(Machine* m, bool startd, OutboundTransAction* tx) {
  // This reference keeps tx valid until the function is done with it, even if the queue finishes
  // with it at once. With no machine nothing is queued, and the release below is all that happens
  // to tx.
  tx->get_ref();
  if (m != nullptr) {
    if (startd) {
      m->queueStartd(tx);
    } else {
      m->queueSchedd(tx);
    }
  }
  tx->rel_ref();
}

// A value of who other than 1, 2 or 3 queues nothing. Each daemon gets its own new T, since a
// queue takes ownership of what it is given. The lock is released by hand, so a return added
// between the two lock lines would leave it held.
template <class T>
void relayDrainResume(Master* m, int who) {
  if (m->NotFlag) return;
  MV_READ_LOCK(m->daemon_list_lock, "daemon_list_lock");
  Machine* local = m->getLocalMachine();
  if ((who == 2 || who == 3) && m->daemon_processes[STARTD] != nullptr) queueToDaemon(local, true, new T());
  if ((who == 1 || who == 3) && m->daemon_processes[SCHEDD] != nullptr) queueToDaemon(local, false, new T());
  MV_RELEASE_LOCK(m->daemon_list_lock, "daemon_list_lock");
}

// Central manager, schedd, startd, region manager, resource manager.
template <class T>
void relayDump(Master* m) {
  MV_READ_LOCK(m->daemon_list_lock, "daemon_list_lock");
  Machine* local = m->getLocalMachine();
  // The central manager, region manager and resource manager have queues on the master itself;
  // only the schedd and startd are reached through the local machine object.
  if (m->daemon_processes[CM] != nullptr) m->queueNegotiator(new T());
  if (m->daemon_processes[SCHEDD] != nullptr) queueToDaemon(local, false, new T());
  if (m->daemon_processes[STARTD] != nullptr) queueToDaemon(local, true, new T());
  if (m->daemon_processes[REGMGR] != nullptr) m->queueRegionalManager(new T());
  if (m->daemon_processes[RESD] != nullptr) m->queueResourceManager(new T());
  MV_RELEASE_LOCK(m->daemon_list_lock, "daemon_list_lock");
}

}  // namespace

void Master::sendDrainCommand(int who) { relayDrainResume<DrainCommand>(this, who); }
void Master::sendResumeCommand(int who) { relayDrainResume<ResumeCommand>(this, who); }

void Master::sendSuspendCommand() {
  MV_READ_LOCK(daemon_list_lock, "daemon_list_lock");
  if (daemon_processes[STARTD] != nullptr) queueToDaemon(getLocalMachine(), true, new SuspendCommand());
  MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
}

void Master::sendFlushCommand() {
  // The central manager needs no entry of this node's table.
  queueNegotiator(new FlushCommand());
}

// Relays the class list to the startd, the only destination it knows (who is 2). The list counts
// as empty when its first name is empty, so {"", "batch"} is not sent. The relay takes its own
// reference to parms, which lets this method release its reference right after queueing.
void Master::sendDrainClassCommand(int who, CtlParms* parms) {
  if (parms == nullptr) return;
  parms->get_ref("sendDrainClassCommand");
  Vector<string>& names = parms->commandList();
  if (names.size() == 0 || names[0].length() == 0) {
    dprintfx(D_ALWAYS, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n");
  } else {
    MV_READ_LOCK(daemon_list_lock, "daemon_list_lock");
    if (who != 2) {
      dprintfx(D_DAEMON, "Unknown destination for the DRAINCLASS command \n");
    } else if (daemon_processes[STARTD] != nullptr) {
      queueToDaemon(getLocalMachine(), true, new DrainClassCommand(parms));
    }
    MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
  }
  parms->rel_ref("sendDrainClassCommand");
}

// Follows the same rules as sendDrainClassCommand: who must be 2, the first class name must not be
// empty, and the startd needs an entry in daemon_processes.
void Master::sendResumeClassCommand(int who, CtlParms* parms) {
  if (parms == nullptr) return;
  parms->get_ref("sendResumeClassCommand");
  Vector<string>& names = parms->commandList();
  if (names.size() == 0 || names[0].length() == 0) {
    dprintfx(D_ALWAYS, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
  } else {
    MV_READ_LOCK(daemon_list_lock, "daemon_list_lock");
    if (who != 2) {
      dprintfx(D_DAEMON, "Unknown destination for the RESUMECLASS command \n");
    } else if (daemon_processes[STARTD] != nullptr) {
      queueToDaemon(getLocalMachine(), true, new ResumeClassCommand(parms));
    }
    MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
  }
  parms->rel_ref("sendResumeClassCommand");
}

// The parameters are not inspected here; they go to the startd as they came, or nowhere if the
// startd has no entry.
void Master::sendAcctEventCommand(CtlParms* parms) {
  if (parms == nullptr) return;
  parms->get_ref("sendAcctEventCommand");
  MV_READ_LOCK(daemon_list_lock, "daemon_list_lock");
  if (daemon_processes[STARTD] != nullptr) queueToDaemon(getLocalMachine(), true, new AcctEventCommand(parms));
  MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
  parms->rel_ref("sendAcctEventCommand");
}

// Writes the master's own buffered log first. The outcome is only logged, so the other daemons are
// asked to dump theirs even when the master's buffer is disabled, empty or cannot be written.
void Master::sendDumplogsCommand() {
  if (NotFlag) return;
  Printer* p = Printer::acquireDefPrinter();
  if (p != nullptr) {
    int rc = p->dumpLogsToFile();
    if (rc == -3) {
      dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", __PRETTY_FUNCTION__);
    } else if (rc == -4) {
      dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", __PRETTY_FUNCTION__);
    } else if (rc != 0) {
      dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", __PRETTY_FUNCTION__);
    }
    p->rel_ref();
  }
  relayDump<DumplogsCommand>(this);
}

void Master::sendDumplocksCommand() {
  if (NotFlag) return;
  dumpLocks();
  relayDump<DumplocksCommand>(this);
}

namespace {

// 111, 112: startd, schedd, central manager, region manager.
void relaySwitch(Master* m, int number, int on) {
  MV_READ_LOCK(m->daemon_list_lock, "daemon_list_lock");
  Machine* local = m->getLocalMachine();
  if (m->daemon_processes[STARTD] != nullptr) queueToDaemon(local, true, new BinaryControlCommand(number, on));
  if (m->daemon_processes[SCHEDD] != nullptr) queueToDaemon(local, false, new BinaryControlCommand(number, on));
  if (m->daemon_processes[CM] != nullptr) m->queueNegotiator(new BinaryControlCommand(number, on));
  if (m->daemon_processes[REGMGR] != nullptr) m->queueRegionalManager(new BinaryControlCommand(number, on));
  MV_RELEASE_LOCK(m->daemon_list_lock, "daemon_list_lock");
}

void relayScheddSwitch(Master* m, int number, int on) {
  MV_READ_LOCK(m->daemon_list_lock, "daemon_list_lock");
  if (m->daemon_processes[SCHEDD] != nullptr)
    queueToDaemon(m->getLocalMachine(), false, new BinaryControlCommand(number, on));
  MV_RELEASE_LOCK(m->daemon_list_lock, "daemon_list_lock");
}

}  // namespace

// Returns whether the master's own log was on before the call, as 1 or 0, and 0 if there is no
// printer. The daemons are told in every case, while the master's printer is touched only on a
// real change: switching on what is already on returns 1 and alters nothing.
int Master::enableLogs(int on) {
  relaySwitch(this, ControlLogCmd, on);
  Printer* p = Printer::acquireDefPrinter();
  if (p == nullptr) return 0;
  int was_on = p->getPrintFlags() != 0 ? 1 : 0;
  if (was_on && on == 0) {
    // Written before printing is disabled, as it would be lost afterwards; the resume message
    // below follows the enabling for the same reason.
    dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
    p->enablePrint(0);
  } else if (!was_on && on != 0) {
    p->enablePrint(on);
    dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
  }
  p->rel_ref();
  return was_on;
}

void Master::enableSavelogs(int on) {
  relaySwitch(this, ControlSavelogCmd, on);
  dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
  binaryControl(ControlSavelogCmd, on != 0 ? 1 : 0);
}

void Master::enableAccounting(int on) { relayScheddSwitch(this, ControlAccountingCmd, on); }
void Master::enableReservationAccounting(int on) { relayScheddSwitch(this, ControlReservationAccountingCmd, on); }

// Queues the reset to each of five daemons that has an entry. The name and number are handed on
// unchanged.
void Master::reset_protocol(const string& name, int number) {
  MV_READ_LOCK(daemon_list_lock, "daemon_list_lock");
  Machine* local = getLocalMachine();
  if (daemon_processes[CM] != nullptr) queueNegotiator(new OutProtocolResetCommand(name, number));
  if (daemon_processes[STARTD] != nullptr) queueToDaemon(local, true, new OutProtocolResetCommand(name, number));
  if (daemon_processes[SCHEDD] != nullptr) queueToDaemon(local, false, new OutProtocolResetCommand(name, number));
  if (daemon_processes[RESD] != nullptr) queueResourceManager(new OutProtocolResetCommand(name, number));
  if (daemon_processes[REGMGR] != nullptr) queueRegionalManager(new OutProtocolResetCommand(name, number));
  MV_RELEASE_LOCK(daemon_list_lock, "daemon_list_lock");
}

void Master::setRelayDestinations() {
  std::shared_ptr<const MasterSettings> s;
  std::shared_ptr<const ConfigData> cfg;
  {
    // Both pointers are copied under one lock, so they are not taken from either side of an
    // exchange.
    std::lock_guard<std::mutex> hold(settings_lock);
    s = settings_;
    cfg = config_data;
  }
  if (!s || !cfg) return;
  int startd_port = portOf(*cfg, "STARTD_STREAM_PORT", StartdStreamPort);
  int schedd_port = portOf(*cfg, "SCHEDD_STREAM_PORT", ScheddPort);
  // Every known machine gets the same two ports, taken from this node's configuration; map entries
  // without a machine are skipped.
  for (auto& m : peer_machines) {
    if (!m.second) continue;
    m.second->setStartdPort(startd_port);
    m.second->setScheddPort(schedd_port);
  }
  // The managers' queues follow the failover roles, which are rebuilt from
  // this configuration next (MasterFailover::pointManagerQueue).
}

// Returns 0 when there is no configuration or the role is not a manager's, so a caller must treat
// 0 as having no port. A missing or out-of-range setting does not give 0 but the default port of
// that manager.
int Master::managerQueuePort(QueueRole role) {
  std::shared_ptr<const ConfigData> cfg = configData();
  if (!cfg) return 0;
  switch (role) {
    case NEGOTIATOR_QUEUE:
      return portOf(*cfg, "NEGOTIATOR_STREAM_PORT", NegotiatorPort);
    case RESD_QUEUE:
      return portOf(*cfg, "RESOURCE_MGR_STREAM_PORT", ResourceMangerStreamPort);
    case REGMGR_QUEUE:
      return portOf(*cfg, "REGION_MGR_STREAM_PORT", 9680);
    default:
      return 0;
  }
}
