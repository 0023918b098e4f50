// What the resource manager learns about the managers around it: a region
// manager's registration (189) and keep-alive (208), the local master's
// naming of a new central manager (67) and its request for the running
// schedds (14), and the resource manager's announcement to its master (193).
//
// Senders: 189 and 208 are accepted only from a host on the region's
// manager list, 67 only from the local master (the resource manager's own
// host). A refused 208 is answered -1 like any unrecognised manager.
//
// Thread-safety: the region transactions are serialised by the daemon's
// region_config_lock; the central manager's name has a lock of its own.
// Lock order: region_config_lock, then a region's lock, then a machine's.
#ifndef MORV_RESMGR_REGMGR_CMDS_H
#define MORV_RESMGR_REGMGR_CMDS_H

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"
#include "resmgr/collector_cmds.h"
#include "resmgr/query_service.h"

class MvMachine;
class MvRegion;
class ResMgrMachine;

class RegMgrNotifyCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class RegMgrInfoInboundTransaction : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

class CMnotifyCommand : public InboundColTransAction {
 public:
  using InboundColTransAction::InboundColTransAction;
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;

  string central_manager;  // the name received
};

class GetActiveScheddsInboundTransaction : public UserCommand {
 public:
  using UserCommand::UserCommand;
  void do_command() override;
};

// 193: an empty record to the local master.
class RESDnotifyTxOut : public OutboundTransAction {
 public:
  RESDnotifyTxOut() : OutboundTransAction(RESDnotifyCmd, SockStream) {}
  void set_thread_control() override { transactionReleaseControl(); }
  void do_command() override;
};

// Appends, in the machine table's name order, the machines whose schedd is
// running: mode 0, machines of the current configuration configured as
// schedd hosts whose schedd state is running; mode 1, machines with
// RESD_SCHEDD_UP. No reference is taken (machines live as long as the table).
void get_active_schedds(Vector<ResMgrMachine*>& out, int mode);

// Whether 'host' is on the manager list of 'region' (compared as host
// names). The caller holds the configuration as it uses the region.
int resd_on_region_manager_list(MvRegion* region, const string& host);
// Carries what the region managers told the resource manager into a newly
// read model 'to': for each region of 'to' that 'from' also has and whose
// active manager there is still on the region's manager list, the active
// manager, the adapter heartbeat settings it announced and the oldest
// manager version. 'from' may be null (the first reading). The caller
// holds region_config_lock (or the configuration lock for write).
void resd_keep_region_managers(MvCluster* from, MvCluster* to);
// Whether 'peer' is the resource manager's own host (its local master).
int resd_peer_is_local(Machine* peer);

// The central manager as the resource manager knows it (the last name a
// 67 gave, else the configuration's first), with a reference for the
// caller, or null. resd_cm_change switches to 'name' and points the
// process's collector and negotiator queues at it (the ports the
// configuration gives, 9612 and 9614 where it gives none); 0, or -1
// when no machine of that name exists.
MvMachine* resd_central_manager(const char* label);
int resd_cm_change(const string& name);

#endif  // MORV_RESMGR_REGMGR_CMDS_H
