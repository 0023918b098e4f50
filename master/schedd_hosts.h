// The active schedd list: the schedds the resource manager reports active
// (14, asked at intervals by the schedd-host timer), handed to programs
// that ask the master for schedds (15) as the public ones, each list
// starting at the next public schedd after the one that started the last.
// Thread-safety: ActiveScheddList is guarded by its own lock; the timer's
// action runs on the timer's thread; the request runs on the resource
// manager queue's thread; 15 runs on a connection worker.
#ifndef MORV_MASTER_SCHEDD_HOSTS_H
#define MORV_MASTER_SCHEDD_HOSTS_H

#include <functional>
#include <string>
#include <vector>

#include "lib/fwork/interval_timer.h"
#include "lib/fwork/trans_action.h"
#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"

// A listed machine: its name and whether it is a public schedd host.
struct ScheddHost {
  string name;
  bool public_schedd = false;
};

class ActiveScheddList {
 public:
  ActiveScheddList() : active_schedd_lock(1, 0, SEM_DEFAULT) {}
  // Replaces the list; the cursor stays.
  void setActiveSchedds(const std::vector<ScheddHost>& list);
  // The names of the public schedds, starting at the next public one after
  // the start of the previous call's list, each once; empty when none.
  std::vector<string> getActivePublicSchedds();
  // Every listed name in list order.
  std::vector<string> getActiveSchedds();
  int cursor();

 private:
  Semaphore active_schedd_lock;  // guards the list and the cursor
  std::vector<ScheddHost> active_schedd_hosts;
  int active_schedd_cursor = -1;
};

// The period after an action of a period of 'ms': doubled up to 600000 ms.
int nextScheddHostInterval(int ms);

// Asks the resource manager for the active schedds at growing intervals.
class ScheddHostTimer : public IntervalTimer {
 public:
  // 'send' queues the request and takes it.
  explicit ScheddHostTimer(std::function<void(OutboundTransAction*)> send) : send_(std::move(send)) {}
  ~ScheddHostTimer() override;
  int lock_needed() override { return 1; }
  void IntervalAction() override;

 private:
  std::function<void(OutboundTransAction*)> send_;
};

// 14 to the resource manager: an empty request; the reply, one name
// element per active schedd and an ending integer element, replaces the
// list unless it names no known machine. A request that cannot be sent is
// dropped; the timer sends the next.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
 public:
  // 'lookup' fills the entry of a machine of the configuration and
  // answers whether it knows it.
  GetActiveScheddsOutboundTransaction(ActiveScheddList* list,
                                      std::function<bool(const string&, ScheddHost&)> lookup);
  void do_command() override;
  ReInitRC_t reInit(int) override { return DEQUEUE; }

 private:
  ActiveScheddList* list_;
  std::function<bool(const string&, ScheddHost&)> lookup_;
};

// 15: the rotated public schedds, one array of texts.
class GetScheddListInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

#endif  // MORV_MASTER_SCHEDD_HOSTS_H
