// Startd update forwarding: what startd updates teach the resource manager
// goes on to the central manager (the machine groups' startd information,
// 228) and to the schedds (the names and protocol versions of the startds
// that came up, 228 in its schedd form). Updates only raise a flag; the
// 1-second forwarding timer forwards once a full tick has passed without a
// new update, and drives the batching of startd verification.
//
// The flags form a small state machine stepped once per tick, as (need,
// can): (0,0) -> (0,1); (0,1) stays; (1,0) -> (1,1); (1,1) forwards and
// becomes (0,1). A startd update makes the pair (1,0).
//
// StartdUpdateForwarder works on the daemon's members it is given and
// reaches the machine table and the queues through a StartdForwardHost, so
// it can be tested without the daemon. Thread-safety: the flags are plain
// words (a race moves a forwarding by one tick); the version list and the
// region manager list each have their own lock, taken alone; no lock is
// held while transactions are queued.
#ifndef MORV_RESMGR_STARTD_FORWARD_H
#define MORV_RESMGR_STARTD_FORWARD_H

#include <cstring>
#include <memory>
#include <vector>

#include "lib/fwork/trans_action.h"
#include "lib/thread/sync_event.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"
#include "lib/util/ui_list.h"
#include "lib/util/vector.h"

class ResMgrDaemon;
class ResMgrMachine;

// The startd names and their protocol versions that one forwarding sends
// to the schedds: every schedd's transaction holds the same copy, and the
// names are packed (each ended by a NUL), so that a list of thousands of
// names that waits for a schedd costs a few bytes a name.
class StartdVersionList {
 public:
  // Takes the names and versions as gathered; the names' increment, which
  // travels with them, is kept.
  StartdVersionList(const Vector<string>& names, const Vector<int>& versions);

  int count() const { return count_; }
  int namesIncrement() const { return names_increment_; }
  // Calls f(const char* name) for each name in order.
  template <class F>
  void eachName(F f) const {
    for (size_t at = 0; at < packed_.size(); at += strlen(&packed_[at]) + 1) f(&packed_[at]);
  }
  const Vector<int>& versions() const { return versions_; }

 private:
  int count_ = 0;
  int names_increment_ = 5;
  std::vector<char> packed_;
  Vector<int> versions_;
};

// What the forwarding needs of the daemon.
class StartdForwardHost {
 public:
  virtual ~StartdForwardHost() {}
  // The two flags: startd information changed since the last forwarding
  // (need), a full tick has passed without a new startd update (can). The
  // setters log "need_update flag is set to %d." and "can_update flag is
  // set to %d.".
  virtual int needUpdate() = 0;
  virtual void setNeedUpdate(int v) = 0;
  virtual int canUpdate() = 0;
  virtual void setCanUpdate(int v) = 0;
  // The process's orphan check, run at the start of every tick.
  virtual void checkOrphan() {}
  // The startd verification batching of the same tick.
  virtual void forwardVerificationRequests() {}
  // Machines whose schedd is up, in name order.
  virtual void activeSchedds(Vector<ResMgrMachine*>& out) = 0;
  // Every machine whose startd is up, in name order, with its last known
  // protocol version.
  virtual void startdsUp(Vector<string>& names, Vector<int>& versions) = 0;
  // Queues the schedd form of 228 with 'lists' on 'schedd''s queue.
  virtual void queueStartdVersions(ResMgrMachine* schedd,
                                   const std::shared_ptr<const StartdVersionList>& lists) = 0;
  // Packs the machine groups' startd information and queues it to the
  // central manager.
  virtual void queueStartdInfoToCollector() = 0;
};

class StartdUpdateForwarder {
 public:
  // The lists and their locks are the daemon's
  // (forward_version_startd_list, active_region_manager_list); they
  // outlive the forwarder.
  StartdUpdateForwarder(StartdForwardHost& host, Semaphore& version_list_lock, Vector<ResMgrMachine*>& version_list,
                        Semaphore& region_manager_list_lock, UiList<ResMgrMachine>& region_manager_list);

  // One tick of the forwarding timer.
  void intervalAction();
  // Forwards to the schedds (new startds) and to the central manager.
  void forwardStartdUpdateInfo();
  // 'startd_flag' 0: every startd that is up, to 'schedds' (the active
  // schedds when empty); otherwise the startds that came up since the last
  // such forwarding, which leave the waiting list in any case.
  void forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>& schedds, int startd_flag);
  // Notes a region manager that forwarded startd information, once.
  void region_manager_update(ResMgrMachine* machine);

 private:
  StartdForwardHost& host;
  Semaphore& version_list_lock;  // guards the next member
  Vector<ResMgrMachine*>& version_list GUARDED_BY(version_list_lock);
  Semaphore& region_manager_list_lock;  // guards the next member
  UiList<ResMgrMachine>& region_manager_list GUARDED_BY(region_manager_list_lock);
};

// The forwarding operations of 'daemon': its flags, its machines and their
// queues. The daemon owns the result and outlives it.
std::unique_ptr<StartdForwardHost> newDaemonForwardHost(ResMgrDaemon& daemon);

// 228 out, in two forms. Without a datum, the schedd form: the startd
// names and their protocol versions, each as a Vector travels (count,
// increment, the elements), then the end of the record; nothing to a
// schedd below protocol version 220. With a datum, the central-manager
// form: the datum and the end of the record, only to a central manager
// above version 219 (an older one gets the record ended empty). The
// transaction owns the datum and frees it at the end of do_command,
// whether it was sent or not.
class ForwardStartdInfoOutboundTransaction : public OutboundTransAction {
 public:
  explicit ForwardStartdInfoOutboundTransaction(datum* d = nullptr);
  ~ForwardStartdInfoOutboundTransaction() override;
  void set_thread_control() override;
  void do_command() override;

  // The schedd form's lists (null sends them empty), shared with the
  // transactions of the same forwarding to the other schedds.
  std::shared_ptr<const StartdVersionList> lists;
  datum* data;  // the central-manager form's datum, or null

 private:
  void sendDatumToCentralManager();
};

#endif  // MORV_RESMGR_STARTD_FORWARD_H
