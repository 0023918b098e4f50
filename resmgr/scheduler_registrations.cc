// Scheduler registrations, 202 and 210 (scheduler_registrations.h).
#include "resmgr/scheduler_registrations.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/job/rm_event.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "resmgr/resmgr_daemon.h"
#include "resmgr/resmgr_machine.h"

// ---------------------------------------------------------------------------
// RmRegistrationParms

int RmRegistrationParms::encode(MvStream& s) {
  // The inherited parameters go first, and if they fail the operation is not sent.
  return CmdParms::encode(s) && route_variable(s, MV_VarRmRegistrationParmsOp, "RmRegistrationParms::encode");
}

Element* RmRegistrationParms::fetch(MV_Specification spec) {
  if (spec == MV_VarRmRegistrationParmsOp) return Element::allocate_int(op);
  return CmdParms::fetch(spec);
}

int RmRegistrationParms::do_insert(MV_Specification spec, Element* e) {
  if (spec == MV_VarRmRegistrationParmsOp) {
    int v = -1;
    if (e == nullptr || !e->to_int(v)) return 0;
    // The raw number is kept apart from 'op', which changes only for a known operation. An unknown
    // number still counts as inserted, so decoding goes on and verify_content() is what refuses
    // it.
    op_value = v;
    if (v == REGISTER || v == UNREGISTER) op = static_cast<registration_op>(v);
    return 1;
  }
  return CmdParms::do_insert(spec, e);
}

int RmRegistrationParms::verify_content() {
  // Tests the raw number, since 'op' would still hold its earlier, valid value after an unknown
  // one arrived.
  return (op_value == REGISTER || op_value == UNREGISTER) && getName().length() > 0;
}

// ---------------------------------------------------------------------------
// rmdSchedulerRegistrationManager

void printSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
  ContextList<SchedulerRegistration>::cursor_t c = nullptr;
  for (SchedulerRegistration* r = list.next(c); r != nullptr; r = list.next(c))
    dprintfx(D_DAEMON, "Scheduler <id=\"%s\", hostname=\"%s\", port=%d>\n", r->schedulerId().c_str(),
             r->schedulerHostname().c_str(), r->schedulerPort());
}

namespace {

const char kMgr[] = "rmdSchedulerRegistrationManager";

// Longest credential text a request may carry.
constexpr int kMaxCredentialLength = 4096;

// Callback for _file.replace(); 'arg' must be the registration list. The version goes before the
// list, the order in which doLoadSchedulerRegistrations() reads them back, and 0 reports that the
// content is incomplete.
int writeRegistrations(MvStream& s, void* arg) {
  ContextList<SchedulerRegistration>& list = *static_cast<ContextList<SchedulerRegistration>*>(arg);
  int version = MV_PROTOCOL_VERSION;
  if (!s.route(version)) {
    dprintfx(D_ALWAYS, "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing version\n");
    dprintfx(D_ALWAYS,
             "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing registrations\n");
    return 0;
  }
  if (!list.encodeFastPath(s)) {
    dprintfx(D_ALWAYS,
             "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing registrations\n");
    return 0;
  }
  return 1;
}

void makeEmptyList(ContextList<SchedulerRegistration>& l) {
  // Set on a list before it is decoded into and again afterwards, so that flags read from the file
  // do not stay in force.
  l.notOwner();
  l.donotLocate();
}

}  // namespace

rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager()
    : _spool_directory("/tmp/spool"),
      _filename("scheduler_registrations"),
      _file(kMgr, "Scheduler registration file is new and will be initialized to contain no registrations.\n") {
  // Lets the decoder build registration objects from their type number, so it has to happen before
  // the first load.
  context_factory().add_context_allocator(MV_SchedulerRegistrationType, &SchedulerRegistration::createNew);
}

rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() { closeFile(); }

// Returns 0 or -1, unlike the load and save methods, which return 1 for success and 0 for failure.
int rmdSchedulerRegistrationManager::openFile() {
  return _file.openStarted(path(),
                           [this] {
                             // Run to initialise a new file: memory is emptied first, so the list
                             // saved here is an empty one and both sides start out equal.
                             SchedulerRegistrationManager::destroySchedulerRegistrations();
                             damaged = false;
                             return doSaveSchedulerRegistrations(registrations) != 0;
                           })
             ? 0
             : -1;
}

void rmdSchedulerRegistrationManager::closeFile() { _file.close(); }

int rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
  MvStream* s = _file.stream();
  if (s == nullptr) return 0;
  s->decode();
  // A load can follow another load or a save while the file is still open, so reading has to
  // restart at the beginning.
  s->rewind();
  dprintfx(D_DAEMON, "Loading scheduler registrations.\n");
  int version = 0;
  if (!s->route(version)) {
    dprintfx(D_ALWAYS, "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing version\n");
    return _file.size() == 0 ? 1 : 0;  // an empty file holds no registrations
  }
  int ok = list.decodeFastPath(*s);
  makeEmptyList(list);  // members are shared by reference, whatever the file says
  if (!ok) {
    dprintfx(D_ALWAYS,
             "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing registrations\n");
    return 0;
  }
  return 1;
}

int rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
  dprintfx(D_DAEMON, "Saving scheduler registrations.\n");
  // The list travels as the untyped argument that writeRegistrations() casts back, so the two must
  // agree on its type.
  return _file.replace(&writeRegistrations, &list);
}

// Makes memory match the file. The file must be open, and the caller holds the registration lock
// where other threads can reach the list. Memory is replaced even when the load fails, and
// 'damaged' then records that; storing and erasing stop on the 0 returned here, so they do not
// write over a file they could not read.
int rmdSchedulerRegistrationManager::reloadLocked() {
  ContextList<SchedulerRegistration> fresh;
  makeEmptyList(fresh);
  int ok = doLoadSchedulerRegistrations(fresh);
  replaceSchedulerRegistrations(fresh);
  fresh.clearList();  // the manager took references of its own
  damaged = !ok;
  if (damaged)
    dprintfx(D_ALWAYS,
             "rmdSchedulerRegistrationManager: the registration file %s is damaged; it is left as it is and no "
             "registration change is written until it reads cleanly.\n",
             path().c_str());
  return ok;
}

int rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
  if (openFile() != 0) {
    dprintfx(D_ALWAYS, "loadSchedulerRegistration() ERROR - Stream is not available.\n");
    return -1;
  }
  // The file stays open only for this one load. Storing and erasing open it again and reread it,
  // so each change starts from what is on disk.
  int ok = reloadLocked();
  printSchedulerRegistrations(registrations);
  closeFile();
  return ok ? 0 : -1;
}

// Returns 1 when the registration is in memory and on disk, 0 for a null 'reg', and -1 when the
// file could not be opened, read or written. The result is also kept in last_store, except for a
// null 'reg', which leaves the earlier value there.
int rmdSchedulerRegistrationManager::storeSchedulerRegistration(SchedulerRegistration* reg) {
  if (reg == nullptr) return 0;
  if (openFile() != 0) {
    dprintfx(D_ALWAYS, "addSchedulerRegistration() ERROR - Stream is not available.\n");
    return last_store = -1;
  }
  // Changes written by an alternate resource manager are kept.
  if (!reloadLocked()) {
    closeFile();
    return last_store = -1;
  }
  reg->get_ref(__PRETTY_FUNCTION__);  // 'reg' may be a member that the next line releases
  // Registering an id again replaces its entry: two requests for the same id leave one
  // registration, the later one, at the end of the list.
  SchedulerRegistrationManager::removeSchedulerRegistration(reg->schedulerId());
  registrations.insert_last(reg);
  noteCount();
  // The save comes after the change in memory because it writes the whole list, not a single
  // entry.
  int saved = doSaveSchedulerRegistrations(registrations);
  if (!saved) {
    // Not on disk: memory follows the file.
    SchedulerRegistrationManager::removeSchedulerRegistration(reg->schedulerId());
    reloadLocked();
  }
  reg->rel_ref(__PRETTY_FUNCTION__);
  closeFile();
  return last_store = saved ? 1 : -1;
}

// Returns 1 when the entry was removed and the file rewritten, 0 when the id was not registered,
// in which case the file is not rewritten, and -1 when the file could not be opened, read or
// written.
int rmdSchedulerRegistrationManager::eraseSchedulerRegistration(const string& id) {
  if (openFile() != 0) {
    dprintfx(D_ALWAYS, "removeSchedulerRegistration() ERROR - Stream is not available.\n");
    return last_store = -1;
  }
  if (!reloadLocked()) {
    closeFile();
    return last_store = -1;
  }
  int rc = 0;
  if (SchedulerRegistrationManager::removeSchedulerRegistration(id)) {
    rc = 1;
    if (!doSaveSchedulerRegistrations(registrations)) {
      reloadLocked();  // still on disk, so still registered
      rc = -1;
    }
  }
  closeFile();
  return last_store = rc;
}

void rmdSchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* reg) {
  // The inherited signature has no result; the outcome can still be read from last_store.
  storeSchedulerRegistration(reg);
}

bool rmdSchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
  // False covers both an unknown id (0) and a file failure (-1). Code that must tell them apart,
  // as the 202 command does, calls eraseSchedulerRegistration() directly.
  return eraseSchedulerRegistration(id) == 1;
}

// ---------------------------------------------------------------------------
// 202

SchedulerRegistrationHost* RmRegistrationInboundTransaction::host = nullptr;

bool requesterIsUser(MvStream& stream, const string& user, const string& credential, int has_credential) {
  if (user.length() == 0) return false;
  uid_t uid;
  string name;
  // When the connection itself yields the peer's uid, that alone decides and the credential is not
  // looked at. A peer whose uid maps to "guest" but who claims "root" is refused here, whatever
  // credential came along.
  if (mvr_peer_uid(stream.get_fd(), uid) == 0) return mvr_user_name(uid, name) == 0 && name == user;
  if (!has_credential) return false;
  string payload, why;
  if (mvr_munge_decode(credential, uid, payload, why) != 0) {
    dprintfx(D_ALWAYS, "%s: credential of %s refused: %s\n", __PRETTY_FUNCTION__, user.c_str(), why.c_str());
    return false;
  }
  // Two matches are needed: the payload ties the credential to the claimed name, and the uid that
  // munge reports must map to that same name. A credential made by another user fails the second
  // test even if its payload carries the right name.
  return payload == user && mvr_user_name(uid, name) == 0 && name == user;
}

namespace {

// Argument for makeNotice(). It borrows 'reg' and lives on the caller's stack, so it can be used
// only while the queueing call runs.
struct RegistrationNotice {
  SchedulerRegistration* reg;
  int action;
};

// Called once for each schedd to be told, so each gets a transaction of its own around the same
// registration.
OutboundTransAction* makeNotice(void* arg) {
  RegistrationNotice* n = static_cast<RegistrationNotice*>(arg);
  SchedulerRegistrationOutboundTransaction* tx = new SchedulerRegistrationOutboundTransaction(n->action);
  tx->addSchedulerRegistration(n->reg);
  return tx;
}

}  // namespace

void RmRegistrationInboundTransaction::do_command() {
  static const char where[] = "virtual void RmRegistrationInboundTransaction::do_command()";
  dprintfx(D_DAEMON, "Got register for events command\n");
  dprintfx(D_TRANSACTION, "@@@ Arriving transaction: %s\n", "RmRegistrationCmd");
  // The answer for a break that sets no code of its own, such as unreadable parameters or no
  // registration service.
  int ack = kRegistrationNotStored;
  registration_op op = REGISTER;
  RmRegistrationParms* parms = new RmRegistrationParms;
  // Both objects are held for the whole command. Failures leave the block below by break rather
  // than return, so they reach the single ack and the two releases at the end.
  parms->get_ref(where);
  SchedulerRegistration* reg = new SchedulerRegistration;
  reg->get_ref(where);
  SchedulerRegistrationHost* h = host;
  // A host set in the static member takes precedence; the daemon's own service is used only when
  // there is none.
  if (h == nullptr && ResMgrDaemon::of(*this) != nullptr) h = ResMgrDaemon::of(*this)->registrationHost();
  MvStream& s = *stream;
  string credential;
  int has_credential = 0;

  do {
    s.decode();
    Element* e = parms;
    // The decoder is handed 'parms' to fill. If it comes back pointing at another object, the peer
    // sent a different type, and 'parms' does not hold the request.
    if (!Element::route_decode(s, e) || e != parms || !parms->verify_content()) {
      dprintfx(D_ALWAYS, "Could not receive registration parms, errno=%d.\n", errno);
      break;
    }
    op = parms->operation();
    if (!reg->routeFastPath(s)) {
      dprintfx(D_ALWAYS, "Could not receive registration data, errno=%d.\n", errno);
      break;
    }
    // The credential that may follow; an older scheduler sends none.
    Element* cred = nullptr;
    // Failing to read a credential is not an error. One of the wrong type, empty or longer than
    // 4096 characters is treated like none at all: has_credential stays 0 and the user has to be
    // proven by the connection.
    if (Element::route_decode(s, cred) && cred != nullptr) {
      if (cred->type() == MV_StringType && cred->to_string(credential) && credential.length() > 0 &&
          credential.length() <= kMaxCredentialLength)
        has_credential = 1;
      Element::discard(cred);
    }
    // Drops whatever is left of the request before the stream is turned round for the ack.
    s.skiprecord();
    CmdUser = parms->getName();
    if (h == nullptr) {
      dprintfx(D_ALWAYS, "%s: no registration service is installed.\n", where);
      break;
    }
    int uid = -1;
    // 'uid' starts at -1, which is what the log shows if the lookup does not set it.
    if (!h->initializeUser(CmdUser, uid)) {
      dprintfx(D_ALWAYS, "%s User %s(%d) is not valid on this host.\n", where, CmdUser.c_str(), uid);
      ack = kRegistrationUserNotValid;
      break;
    }
    // A name the connection does not prove is an ordinary user's.
    if (!h->isAdministrator(CmdUser) || !h->userVerified(s, CmdUser, credential, has_credential)) {
      dprintfx(D_ALWAYS, "%s User %s(%d) is not a Morvane administrator.\n", where, CmdUser.c_str(), uid);
      ack = kRegistrationNotAdministrator;
      break;
    }
    rmdSchedulerRegistrationManager& mgr = h->registrationManager();
    if (op == REGISTER) {
      // Looked up now, outside the lock, so that no event waits for it.
      if (reg->resolveAddress() != 0)
        dprintfx(D_ALWAYS, "%s: host %s of scheduler %s has no address; its events cannot be sent.\n", where,
                 reg->schedulerHostname().c_str(), reg->schedulerId().c_str());
      // Filled in before the store, because from then on the registration is in the shared list
      // and other threads can reach it.
      reg->registrationTime(static_cast<long>(h->now()));
      reg->queueEnabled(1);
      dprintfx(D_DAEMON, "Registering scheduler id=%s, hostname=%s, port=%d, registration_time=%d\n",
               reg->schedulerId().c_str(), reg->schedulerHostname().c_str(), reg->schedulerPort(),
               static_cast<int>(reg->registrationTime()));
      // The lock spans the whole reread, change and save. Without it, two requests could start
      // from the same file content and the later save would lose the earlier one's registration.
      MV_WRITE_LOCK(mgr.lock(), SchedulerRegistrationManager::lockName());
      int stored = mgr.storeSchedulerRegistration(reg);
      MV_RELEASE_LOCK(mgr.lock(), SchedulerRegistrationManager::lockName());
      if (stored != 1) {
        dprintfx(D_ALWAYS, "%s Registration of scheduler \"%s\" could not be stored in %s.\n", where,
                 reg->schedulerId().c_str(), mgr.path().c_str());
        ack = kRegistrationNotStored;
        break;
      }
      dprintfx(D_DAEMON, "%s Send MVR_ALL_MACHINES_EVENT.\n", where);
      AllMachinesRmEvent* ev = new AllMachinesRmEvent;
      // The event carries the id of the new scheduler, to which this first picture of the machines
      // belongs. It is queued only after the store, when the manager knows that scheduler.
      ev->schedulerId(reg->schedulerId());
      // Gathered without the registration lock, so walking all the machines does not hold up users
      // of the list; the lock is taken again just for the queueing.
      h->addAllMachines(*ev);
      MV_WRITE_LOCK(mgr.lock(), SchedulerRegistrationManager::lockName());
      mgr.queueEvent(ev);
      MV_RELEASE_LOCK(mgr.lock(), SchedulerRegistrationManager::lockName());
      ack = kRegistrationDone;
    } else {
      MV_WRITE_LOCK(mgr.lock(), SchedulerRegistrationManager::lockName());
      // Only the id of the received registration matters here; its host and port are not compared
      // with the stored entry.
      int erased = mgr.eraseSchedulerRegistration(reg->schedulerId());
      MV_RELEASE_LOCK(mgr.lock(), SchedulerRegistrationManager::lockName());
      // An unknown id and a failed write get different codes, so the requester can tell that
      // nothing was registered from a removal that did not reach the disk.
      if (erased == 0) {
        dprintfx(D_ALWAYS, "%s Request to unregister scheduler failed. Scheduler ID \"%s\" is not registered.\n",
                 where, reg->schedulerId().c_str());
        ack = kRegistrationNotRegistered;
      } else if (erased < 0) {
        dprintfx(D_ALWAYS, "%s Removal of scheduler \"%s\" could not be stored in %s.\n", where,
                 reg->schedulerId().c_str(), mgr.path().c_str());
        ack = kRegistrationNotStored;
      } else {
        ack = kRegistrationDone;
      }
    }
  } while (false);

  ack_ = ack;
  s.encode();
  // route() takes a reference, so it works on a copy and 'ack' still holds the result for the test
  // below.
  int a = ack;
  int ok = s.route(a) && s.endofrecord(TRUE);
  if (!ok) dprintfx(D_ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);
  setStreamStatus(ok);

  // The schedds are told only about a change that was stored, and after the requester has its
  // answer. The test looks at 'ack', not 'ok', so they are told even if the answer could not be
  // delivered, since the change stands either way.
  if (ack == kRegistrationDone && h != nullptr) {
    RegistrationNotice n = {reg, op == REGISTER ? SCHEDULER_REGISTRATION_ADD : SCHEDULER_REGISTRATION_REMOVE};
    h->queueToConnectedSchedds(&makeNotice, &n);
  }
  reg->rel_ref(where);
  parms->rel_ref(where);
}

// ---------------------------------------------------------------------------
// 210

SchedulerRegistrationOutboundTransaction::SchedulerRegistrationOutboundTransaction(int action)
    : OutboundTransAction(SchedulerRegistrationCmd, SockStream), _scheduler_registration_action(action) {
  // The same settings as the manager's lists: the registrations are shared with other holders, not
  // owned by this transaction.
  _scheduler_registrations.notOwner();
  _scheduler_registrations.donotLocate();
  origin(MV_XactResd);
  destination(MV_XactSchedd);
}

// Gives up the process-wide thread control, so that other threads need not wait while this one is
// busy with the network.
void SchedulerRegistrationOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void SchedulerRegistrationOutboundTransaction::do_command() {
  static const char where[] = "virtual void SchedulerRegistrationOutboundTransaction::do_command()";
  MvStream& s = *stream;
  s.encode();
  // The receiver has to read in this order: the list, the action, the end of the record. The
  // status is updated after each step, and the first failure ends the exchange, leaving the record
  // unfinished.
  int ok = _scheduler_registrations.encodeFastPath(s);
  setStreamStatus(ok);
  if (!ok) {
    dprintfx(D_DAEMON, "%s: unable to send the list of SchedulerRegistration objects\n", where);
    return;
  }
  int action = _scheduler_registration_action;
  // Routed from a local copy, which leaves the member as the constructor set it.
  ok = s.route(action);
  setStreamStatus(ok);
  if (!ok) {
    dprintfx(D_DAEMON, "%s: unable to send _scheduler_registration_action\n", where);
    return;
  }
  ok = s.endofrecord(TRUE);
  setStreamStatus(ok);
  if (!ok) dprintfx(D_DAEMON, "%s: unable to send endofrecord\n", where);
}

// ---------------------------------------------------------------------------
// The daemon's registration service: what 202 needs of the resource manager.

namespace {

class DaemonRegistrationHost : public SchedulerRegistrationHost {
 public:
  explicit DaemonRegistrationHost(ResMgrDaemon& daemon) : daemon(daemon) {}

  // Hands out the daemon's own manager, so the 202 command works on the same list, lock and file
  // as the rest of the daemon.
  rmdSchedulerRegistrationManager& registrationManager() override { return daemon._scheduler_registrations; }

  int initializeUser(const string& user, int& uid) override { return MvUserCommand::local_user(user, uid); }

  bool isAdministrator(const string& user) override {
    MvCluster* cluster = MvConfig::this_cluster;
    // Without a loaded cluster configuration nobody is an administrator, so each request is
    // refused.
    if (cluster == nullptr) return false;
    Vector<string>& admins = cluster->get_administrator_list();
    // Names are compared whole and with regard to case: "Admin" does not match "admin". A null
    // text counts as an empty one, because strcmp() must not be given null.
    for (int i = 0; i < admins.size(); ++i)
      if (strcmp(admins[i].c_str() ? admins[i].c_str() : "", user.c_str() ? user.c_str() : "") == 0) return true;
    return false;
  }

  bool userVerified(MvStream& stream, const string& user, const string& credential, int has_credential) override {
    return requesterIsUser(stream, user, credential, has_credential);
  }

  void addAllMachines(AllMachinesRmEvent& event) override {
    // The lambda captures nothing, so the event reaches it through the untyped argument and is
    // cast back to the type passed here.
    MvMachine::walk_machines([](MvMachine* m, void* ev) { static_cast<AllMachinesRmEvent*>(ev)->addMachine(m); },
                             &event);
  }

  int queueToConnectedSchedds(OutboundTransAction* (*make)(void*), void* arg) override {
    static const char label[] = "virtual void RmRegistrationInboundTransaction::do_command()";
    UiList<MvMachine> machines;
    // Works on a list of machines taken beforehand, so no lock on the whole set is held during the
    // queueing. Each entry comes with a reference, which the end of the loop body releases.
    MvMachine::machine_list(machines, label);
    int queued = 0;
    while (MvMachine* m = machines.delete_first()) {
      ResMgrMachine* rm = dynamic_cast<ResMgrMachine*>(m);
      bool send = false;
      if (rm != nullptr) {
        string name = rm->Machine::getName();
        dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", label, name.c_str());
        // The shared lock covers only the reading of the state and is released before anything is
        // queued. A schedd may therefore disconnect between the test and the queueing.
        rm->machineLock().pr();
        dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", label, name.c_str());
        // Both are required: a machine still in the current configuration and a connection to it.
        // Other machines are passed over and get no notice later from this call.
        send = rm->isCurrent() && (rm->resd_state & RESD_CONNECTED) != 0;
        rm->machineLock().v();
        dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", label, name.c_str());
      }
      if (send) {
        OutboundTransAction* tx = make(arg);
        // Counts the notices the queue accepted, not those delivered. With three connected schedds
        // and one refusal the result is 2.
        if (rm->queueSchedd(tx) == 0) ++queued;
      }
      m->rel_ref(label);
    }
    return queued;
  }

 private:
  // A reference, not a copy: the daemon has to outlive this object.
  ResMgrDaemon& daemon;
};

}  // namespace

// The caller owns the result and must destroy it before 'daemon' goes away.
std::unique_ptr<SchedulerRegistrationHost> newDaemonRegistrationHost(ResMgrDaemon& daemon) {
  return std::unique_ptr<SchedulerRegistrationHost>(new DaemonRegistrationHost(daemon));
}
