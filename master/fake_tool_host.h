// A stand-in for the master's side of the tool runners in unit tests: the
// tools are in one folder, the machine "n1" is the only one, and what
// the runners queue is kept (with a reference) instead of being sent.
#ifndef MORV_MASTER_FAKE_TOOL_HOST_H
#define MORV_MASTER_FAKE_TOOL_HOST_H

#include <mutex>
#include <string>
#include <vector>

#include "lib/fwork/machine.h"
#include "lib/job/migrate_update_data.h"
#include "master/user_process.h"

// Keeps what the runner queues instead of sending it.
class FakeHost : public UserToolHost {
 public:
  explicit FakeHost(const std::string& tools) : tools_(tools) {}
  ~FakeHost() override {
    for (OutboundTransAction* t : sent) t->rel_ref();
  }
  std::string toolDirectory() override { return tools_; }
  std::string logDirectory() override { return "/tmp"; }
  Machine* machineNamed(const string& name) override { return name == string("n1") ? &local : nullptr; }
  Machine* localMachine() override { return &local; }
  UserProcessList& userProcesses() override { return list; }
  void queueStartd(Machine*, OutboundTransAction* tx) override { keep(tx); }
  void queueSchedd(Machine*, OutboundTransAction* tx) override { keep(tx); }

  // Gives back what was queued so far, as a queue that delivered it does.
  void deliver() {
    std::vector<OutboundTransAction*> done;
    {
      std::lock_guard<std::mutex> hold(mu);
      done.swap(sent);
    }
    for (OutboundTransAction* t : done) t->rel_ref();
  }
  // The migration records queued so far, oldest first.
  std::vector<MigrateUpdateData*> migrations() {
    std::lock_guard<std::mutex> hold(mu);
    std::vector<MigrateUpdateData*> out;
    for (OutboundTransAction* t : sent) {
      if (MigrateUpdateOutboundTransaction* m = dynamic_cast<MigrateUpdateOutboundTransaction*>(t))
        out.push_back(m->data());
    }
    return out;
  }

  // The checkpoint record of the last update queued.
  CkptUpdateData* lastCkpt() {
    std::lock_guard<std::mutex> hold(mu);
    if (sent.empty()) return nullptr;
    CkptUpdateOutboundTransaction* c = dynamic_cast<CkptUpdateOutboundTransaction*>(sent.back());
    return c != nullptr ? c->data() : nullptr;
  }

  Machine local{string("n1"), string("127.0.0.1")};
  UserProcessList list;
  std::mutex mu;
  std::vector<OutboundTransAction*> sent;

 private:
  void keep(OutboundTransAction* tx) {
    tx->get_ref();
    std::lock_guard<std::mutex> hold(mu);
    sent.push_back(tx);
  }
  std::string tools_;
};

#endif  // MORV_MASTER_FAKE_TOOL_HOST_H
