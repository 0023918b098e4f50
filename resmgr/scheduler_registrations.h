// Scheduler registrations: the external schedulers that receive the
// resource manager's events, kept in the registration manager and in the
// file "scheduler_registrations" of the spool directory, so that they
// survive a restart and are shared by alternate resource managers.
//
// The file has the layout of the job key file (doc/spool-files.md) and is
// rewritten the same way: whole, through a temporary file, fsync and
// rename, under the whole-file lock. Every change first re-reads the file,
// so the file is the authority and memory follows it. A change that could
// not be written is not kept and not acknowledged as made. A damaged file
// is reported with its path and left as it is; no change is written over it.
//
// 202 (RmRegisterCmd) registers or unregisters a scheduler; only an
// administrator whose name the connection proves may. 210
// (SchedulerRegistrationCmd) tells the connected schedds of every change.
//
// Thread-safety: the manager is serialised by its registration lock
// ("scheduler_registrations"), which callers take for write around every
// operation.
#ifndef MORV_RESMGR_SCHEDULER_REGISTRATIONS_H
#define MORV_RESMGR_SCHEDULER_REGISTRATIONS_H

#include <ctime>
#include <memory>

#include "lib/api/common/cmd_parms.h"
#include "lib/api/common/mv_user_command.h"
#include "lib/fwork/trans_action.h"
#include "lib/job/scheduler_registration.h"
#include "lib/sdo/context_list.h"
#include "resmgr/job_key_sets.h"

class AllMachinesRmEvent;

// The operation of a 202 request.
enum registration_op { REGISTER = 0, UNREGISTER = 1 };

// The actions of 210.
enum scheduler_registration_action_t {
  SCHEDULER_REGISTRATION_REPLACE = 0,
  SCHEDULER_REGISTRATION_ADD = 1,
  SCHEDULER_REGISTRATION_REMOVE = 2
};

// The acknowledgements of 202. kRegistrationNotStored is this system's: the
// change could not be written to the spool file and was not made.
enum {
  kRegistrationDone = 0,
  kRegistrationUserNotValid = 1,
  kRegistrationNotAdministrator = 2,
  kRegistrationNotRegistered = 3,
  kRegistrationNotStored = -1
};

// The parameters of a 202 request: the requesting user (CmdParms) and the
// operation.
class RmRegistrationParms : public CmdParms {
 public:
  RmRegistrationParms() : CmdParms(CMD_FROM_USER) {}
  ~RmRegistrationParms() override {}

  MV_Type sub_type() const override { return MV_RmRegistrationParmsType; }
  const char* type_name() const override { return "RmRegistrationParms"; }
  static Context* createNew() { return new RmRegistrationParms(); }

  registration_op operation() const { return op; }
  void operation(registration_op o) { op = o; }

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  // The operation is REGISTER or UNREGISTER and a user is named.
  int verify_content() override;

 private:
  registration_op op = REGISTER;
  int op_value = REGISTER;  // as read, checked by verify_content
};

// Logs one line per registration at D_DAEMON.
void printSchedulerRegistrations(ContextList<SchedulerRegistration>& list);

class rmdSchedulerRegistrationManager : public SchedulerRegistrationManager {
 public:
  rmdSchedulerRegistrationManager();
  ~rmdSchedulerRegistrationManager() override;

  const string& spoolDirectory() const { return _spool_directory; }
  void spoolDirectory(const string& d) { _spool_directory = d; }
  const string& filename() const { return _filename; }
  void filename(const string& f) { _filename = f; }
  string path() const { return _spool_directory + "/" + _filename; }

  // Re-reads the file, adds 'reg', rewrites the file. The outcome is left
  // in lastStoreResult().
  void addSchedulerRegistration(SchedulerRegistration* reg) override;
  // Re-reads the file, removes the registration of 'id' and rewrites the
  // file. True only when one was removed and the file was written.
  bool removeSchedulerRegistration(const string& id) override;

  // The same two with their outcome: 1 stored; 0 nothing to do (remove: no
  // registration of that id); -1 the file could not be opened, locked,
  // read cleanly or written, and nothing changed.
  int storeSchedulerRegistration(SchedulerRegistration* reg);
  int eraseSchedulerRegistration(const string& id);
  int lastStoreResult() const { return last_store; }

  // The registrations become the file's. 0 when it was read whole; -1 when
  // it could not be opened or locked (registrations unchanged) or is
  // damaged (reported with its path; what was read before the damage is
  // kept, and no change is written until a load succeeds).
  int loadSchedulerRegistrations();
  bool fileDamaged() const { return damaged; }

 protected:
  int openFile();
  void closeFile();
  int doLoadSchedulerRegistrations(ContextList<SchedulerRegistration>& list);
  int doSaveSchedulerRegistrations(ContextList<SchedulerRegistration>& list);

 private:
  // Reads the locked file into the manager; the result of the load.
  int reloadLocked();

  string _spool_directory;
  string _filename;
  SpoolRegistryFile _file;
  bool damaged = false;
  int last_store = 0;
};

class ResMgrDaemon;

// What the 202 handler needs of the resource manager. The daemon that
// accepts the request gives its own (newDaemonRegistrationHost); tests
// install fakes (RmRegistrationInboundTransaction::host).
class SchedulerRegistrationHost {
 public:
  virtual ~SchedulerRegistrationHost() {}
  virtual rmdSchedulerRegistrationManager& registrationManager() = 0;
  // The user command's initialisation: 1 when 'user' is a user of this
  // host (its uid in 'uid'), 0 otherwise.
  virtual int initializeUser(const string& user, int& uid) = 0;
  // True when 'user' is in the cluster's administrator list (exact,
  // case-sensitive comparison).
  virtual bool isAdministrator(const string& user) = 0;
  // True when the request proves that it comes from 'user': the peer
  // credentials of a Unix-domain socket, or the MUNGE credential that
  // followed the request ('credential', when 'has_credential'). An unproven
  // name never gets administrator rights.
  virtual bool userVerified(MvStream& stream, const string& user, const string& credential,
                            int has_credential) = 0;
  // Adds every machine of the machine index to 'event', in name order,
  // under the machine table lock.
  virtual void addAllMachines(AllMachinesRmEvent& event) = 0;
  // Queues 'tx' on the schedd queue of every machine that is current in
  // the configuration and whose schedd is connected; make() builds one
  // transaction per machine. Returns the number queued.
  virtual int queueToConnectedSchedds(OutboundTransAction* (*make)(void*), void* arg) = 0;
  virtual time_t now() { return time(nullptr); }
};

// The test of SchedulerRegistrationHost::userVerified, as the query
// service makes it: over a Unix-domain socket the peer's uid must be
// 'user''s; otherwise a MUNGE credential must vouch for a uid that is
// 'user''s and carry 'user' as its payload.
bool requesterIsUser(MvStream& stream, const string& user, const string& credential, int has_credential);

// 202: registers or unregisters an external scheduler. The request is the
// parameters (one element), the registration's fast-path record and, from
// another host, a MUNGE credential (a string element) naming the user.
class RmRegistrationInboundTransaction : public MvUserCommand {
 public:
  RmRegistrationInboundTransaction(MvStream& s, Machine* peer) : MvUserCommand(s, peer) {}
  ~RmRegistrationInboundTransaction() override {}
  void do_command() override;
  // The acknowledgement of the last run, for tests.
  int ack() const { return ack_; }

  // A test's service, in force over the daemon's when set.
  static SchedulerRegistrationHost* host;

 private:
  int ack_ = kRegistrationNotStored;
};

// 210: the registrations and an action, to one schedd. No reply is read.
class SchedulerRegistrationOutboundTransaction : public OutboundTransAction {
 public:
  explicit SchedulerRegistrationOutboundTransaction(int action);
  ~SchedulerRegistrationOutboundTransaction() override { _scheduler_registrations.clearList(); }
  void set_thread_control() override;
  void do_command() override;
  void addSchedulerRegistration(SchedulerRegistration* r) { _scheduler_registrations.insert_last(r); }
  int action() const { return _scheduler_registration_action; }
  ContextList<SchedulerRegistration>& registrations() { return _scheduler_registrations; }

 private:
  int _scheduler_registration_action;
  ContextList<SchedulerRegistration> _scheduler_registrations;
};

// The registration service of 'daemon'. The daemon owns the result and
// outlives it.
std::unique_ptr<SchedulerRegistrationHost> newDaemonRegistrationHost(ResMgrDaemon& daemon);

#endif  // MORV_RESMGR_SCHEDULER_REGISTRATIONS_H
