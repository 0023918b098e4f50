// Startd verification: the resource manager brokers verification requests
// between startds, region managers, schedds and the central manager.
//
// From below (263): a startd asks for itself, a region manager for a batch
// of its region's startds. The names are collected and, at most once in
// more than 4 seconds (on the 1-second forwarding tick), the merged set goes
// to every active schedd; each startd that asked gets a 264, each region
// manager one 264 listing its own region's names.
// From above (50): the central manager names startds; a thread of its own
// splits them by region and passes each share to the region's active
// region manager (50), or has verify commands queued to the startds
// directly when the region has no usable manager.
//
// StartdVerifier works on the verification members it is given and reaches
// machines, regions and queues through a StartdVerifyHost, so it can be
// tested without the daemon. Thread-safety: the members are guarded by the
// verify lock, held only while they are read or swapped; the region tables
// by the verifier's own region lock. Neither is held while queueing.
#ifndef MORV_RESMGR_STARTD_VERIFY_H
#define MORV_RESMGR_STARTD_VERIFY_H

#include <ctime>
#include <memory>

#include "lib/fwork/all_commands.h"
#include "lib/fwork/trans_action.h"
#include "lib/thread/sync_event.h"
#include "lib/util/hashtable.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

typedef RefcountedHashtable<string, string> StartdHostTable;

// A new host table with its creator's first reference (labelled).
StartdHostTable* newStartdHostTable(const char* label);

class ResMgrDaemon;

// What the verification needs of the daemon.
class StartdVerifyHost {
 public:
  virtual ~StartdVerifyHost() {}
  virtual time_t now() { return time(nullptr); }
  // The cluster's regions: whether one of that name exists, and their
  // names in list order.
  virtual bool regionExists(const string& region) = 0;
  virtual void regionNames(Vector<string>& out) = 0;
  // Machines whose schedd is up, in collection order.
  virtual void activeSchedds(Vector<string>& out) = 0;
  // The sends; each transaction takes its own reference on the table.
  virtual void forwardToSchedd(const string& schedd, StartdHostTable* merged) = 0;
  virtual void ackStartd(const string& host) = 0;
  virtual void ackRegionManager(const string& region, StartdHostTable* table) = 0;
  // Verification from above: the region of the daemon's own machine ("" for
  // none); the region of a named machine (false when there is no such
  // machine or region); a region's active region manager; a machine's last
  // known protocol version (false when there is no such machine).
  virtual string ownRegion() = 0;
  virtual bool machineRegion(const string& host, string& region) = 0;
  virtual string activeRegionManager(const string& region) = 0;
  virtual bool machineVersion(const string& machine, int& version) = 0;
  virtual void verifyToRegionManager(const string& region, StartdHostTable* table) = 0;
  virtual void verifyStartdsDirectly(StartdHostTable* table) = 0;
};

class StartdVerifier {
 public:
  // The four members are the daemon's (startd_hosts_to_verify,
  // startd_verify_lock, last_startd_verification_time,
  // verify_requests_from_regmgrs); they outlive the verifier.
  StartdVerifier(StartdVerifyHost& host, StartdHostTable*& hosts, Semaphore& lock, int& last_time, int& regmgr_requests);
  ~StartdVerifier();
  StartdVerifier(const StartdVerifier&) = delete;
  StartdVerifier& operator=(const StartdVerifier&) = delete;

  // A startd asks for itself.
  void addStartdToVerify(string& host);
  // A region manager asks for a batch; the region keeps a reference on
  // 'table' (the caller keeps its own). Always 1.
  int addStartdListToVerify(StartdHostTable* table, string& region);
  // One forwarding tick.
  void forwardStartdVerificationRequests();
  // Verification from above over 'hosts'; releases one reference on it.
  void processVerifyStartds(StartdHostTable* hosts);

  // Takes a region's collected table out, with the reference it held; null
  // when none waits.
  StartdHostTable* getStartdsToVerify(const string& region);

 private:
  StartdVerifyHost& host;
  Semaphore& startd_verify_lock;  // guards the next three
  StartdHostTable*& startd_hosts_to_verify GUARDED_BY(startd_verify_lock);
  int& last_startd_verification_time GUARDED_BY(startd_verify_lock);
  int& verify_requests_from_regmgrs GUARDED_BY(startd_verify_lock);
  Semaphore region_lock;  // guards region_tables
  Hashtable<string, StartdHostTable*> region_tables GUARDED_BY(region_lock);  // one reference each
};

class StartdVerifyHost;
// The verification operations of 'daemon': its regions, machines and
// queues. The daemon owns the result and outlives it.
std::unique_ptr<StartdVerifyHost> newDaemonVerifyHost(ResMgrDaemon& daemon);

// 263 in: a startd asks to be verified (its own host, whatever the body
// names), or a region manager asks for a batch of its region's startds.
// Body: int n (0 to 200,000), n startd host names; no answer (the 264
// acknowledgement follows from the forwarding timer).
class StartdVerifyNeededInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// A list of startd host names to one peer: int count, then the names (0
// without a table). The transactions below differ only in their number,
// their destination and whether the peer answers. Takes a reference of the
// table, given back when the transaction goes.
class HostListOutboundTransaction : public OutboundTransAction {
 public:
  // 'what' names the body in the log line of a failed send; with 'reply'
  // the peer's one-int answer is read.
  HostListOutboundTransaction(AllCommands number, int destination, StartdHostTable* table, const char* what,
                              bool reply = false);
  ~HostListOutboundTransaction() override;
  void set_thread_control() override;
  void do_command() override;
  StartdHostTable* table() const { return _table; }

 private:
  StartdHostTable* _table;
  const char* _what;
  bool _reply;
};

// 264 to a startd (no table) or to a region manager (its region's names,
// answered with one int).
class StartdVerifyAckOutboundTransaction : public HostListOutboundTransaction {
 public:
  explicit StartdVerifyAckOutboundTransaction(StartdHostTable* table);
};

// 50 to a region manager (or, with destination changed, to a startd).
class VerifyJobsOutboundTransaction : public HostListOutboundTransaction {
 public:
  explicit VerifyJobsOutboundTransaction(StartdHostTable* table);
};

// The merged names to a schedd (263).
class ForwardStartdVerifyOutboundTransaction : public HostListOutboundTransaction {
 public:
  explicit ForwardStartdVerifyOutboundTransaction(StartdHostTable* table);
};

// Writes 'table' as an int count and that many names; non-zero on success.
int routeStartdHostTable(MvStream& s, StartdHostTable* table);

#endif  // MORV_RESMGR_STARTD_VERIFY_H
