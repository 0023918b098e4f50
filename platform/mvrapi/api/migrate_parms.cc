// Migration parameters.
#include "lib/api/common/migrate_parms.h"

#include "lib/job/cpu_usage.h"

namespace {
const char kCredentialLabel[] = "virtual MigrateParms::~MigrateParms()";
}  // namespace

MigrateParms::MigrateParms(CmdType o) : CmdParms(o), from_host_list(0, 5), to_host_list(0, 5), cpu_usage(0, 5) {}

MigrateParms::~MigrateParms() {
  if (cred != nullptr) cred->rel_ref(kCredentialLabel);
  cred = nullptr;
  for (int i = 0; i < cpu_usage.size(); ++i) {
    if (cpu_usage[i] != nullptr) cpu_usage[i]->rel_ref();
  }
  cpu_usage.clear();
}

void MigrateParms::credential(Context* c) {
  if (c == cred) return;
  if (c != nullptr) c->get_ref(kCredentialLabel);
  if (cred != nullptr) cred->rel_ref(kCredentialLabel);
  cred = c;
}

void MigrateParms::addCpuUsage(CpuUsage* u) {
  if (u == nullptr) return;
  u->get_ref();
  if (cpu_usage.insert(u) < 0) u->rel_ref();
}
