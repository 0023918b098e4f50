// Migration parameters.
#include "lib/api/common/migrate_parms.h"

#include "lib/job/cpu_usage.h"

namespace {
// Both taking and dropping the credential's reference use this one label, so the two sides name
// the same holder.
const char kCredentialLabel[] = "virtual MigrateParms::~MigrateParms()";
}  // namespace

MigrateParms::MigrateParms(CmdType o) : CmdParms(o), from_host_list(0, 5), to_host_list(0, 5), cpu_usage(0, 5) {}

MigrateParms::~MigrateParms() {
  // Gives back the reference taken in credential().
  if (cred != nullptr) cred->rel_ref(kCredentialLabel);
  cred = nullptr;
  for (int i = 0; i < cpu_usage.size(); ++i) {
    // Balances the reference that addCpuUsage() took for each stored entry.
    if (cpu_usage[i] != nullptr) cpu_usage[i]->rel_ref();
  }
  cpu_usage.clear();
}

void MigrateParms::credential(Context* c) {
  // Setting the same credential again must not change its reference count.
  if (c == cred) return;
  // The new reference is taken before the old one is dropped, in case the old object holds the
  // last reference to the new one. Null just releases the current credential.
  if (c != nullptr) c->get_ref(kCredentialLabel);
  if (cred != nullptr) cred->rel_ref(kCredentialLabel);
  cred = c;
}

void MigrateParms::addCpuUsage(CpuUsage* u) {
  if (u == nullptr) return;
  u->get_ref();
  // A negative result means that the entry was not stored. The destructor would then never see it,
  // so its reference is returned at once.
  if (cpu_usage.insert(u) < 0) u->rel_ref();
}

namespace {
constexpr MV_Specification item(int v) { return static_cast<MV_Specification>(v); }
// Bound of a decoded host list.
constexpr int kMaxHosts = 65536;
}  // namespace

const char* MigrateParms::migrateTypeName() const {
  switch (migrate_kind) {
    case MIGRATE_START: return "MIGRATE_START";
    case MIGRATE_ABORT: return "MIGRATE_ABORT";
    case MIGRATE_RESUME: return "MIGRATE_RESUME";
    default: return "UNKNOWN";
  }
}

int MigrateParms::encode(MvStream& s) {
  int ok = CmdParms::encode(s) && route_item(s, item(MV_VarMigrateParmsStepId), step_id) &&
           route_item(s, item(MV_VarMigrateParmsVelkorJobId), velkor_job_id) &&
           route_item(s, item(MV_VarMigrateParmsType), migrate_kind) &&
           route_item(s, item(MV_VarMigrateParmsMessageOption), message_option) &&
           route_item(s, item(MV_VarMigrateParmsFromList), from_host_list) &&
           route_item(s, item(MV_VarMigrateParmsToList), to_host_list);
  // The credential is optional. When present, its item number goes out first and the element
  // follows; when absent, neither is written, so a reader must not expect it.
  if (ok && cred != nullptr) {
    int number = MV_VarMigrateParmsCredential;
    Element* e = cred;
    ok = s.route(number) && s.route(e);
  }
  return ok;
}

Element* MigrateParms::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarMigrateParmsStepId: return Element::allocate_string(step_id);
    case MV_VarMigrateParmsVelkorJobId: return Element::allocate_string(velkor_job_id);
    case MV_VarMigrateParmsType: return Element::allocate_int(migrate_kind);
    case MV_VarMigrateParmsMessageOption: return Element::allocate_int(message_option);
    default: return CmdParms::fetch(spec);
  }
}

// Reads the plain items straight into their members. The credential has no case here, so its
// number goes on to CmdParms::decode().
int MigrateParms::decode(MV_Specification spec, MvStream& s) {
  switch (static_cast<int>(spec)) {
    case MV_VarMigrateParmsStepId: return decode_item(s, step_id) != 0;
    case MV_VarMigrateParmsVelkorJobId: return decode_item(s, velkor_job_id) != 0;
    case MV_VarMigrateParmsType: {
      int v = -1;
      // The kind is read into a local and checked first, so a value outside MIGRATE_START to
      // MIGRATE_RESUME fails the read and leaves migrate_kind alone.
      if (decode_item(s, v) == 0 || v < MIGRATE_START || v > MIGRATE_RESUME) return 0;
      migrate_kind = v;
      return 1;
    }
    case MV_VarMigrateParmsMessageOption: return decode_item(s, message_option) != 0;
    case MV_VarMigrateParmsFromList:
      // The size is checked after decoding: 65536 hosts pass, and 65537 fail the read although the
      // member has been filled by then.
      return decode_item(s, from_host_list) != 0 && from_host_list.size() <= kMaxHosts;
    case MV_VarMigrateParmsToList: return decode_item(s, to_host_list) != 0 && to_host_list.size() <= kMaxHosts;
    default: return CmdParms::decode(spec, s);
  }
}

int MigrateParms::do_insert(MV_Specification spec, Element* e) {
  if (static_cast<int>(spec) != MV_VarMigrateParmsCredential) return CmdParms::do_insert(spec, e);
  // Kept only when it is a credential.
  if (e == nullptr || e->type() != MV_ContextType || e->sub_type() != MV_CredentialType) return 0;
  // credential() takes a reference of its own, so the one held by the caller is not used up.
  credential(static_cast<Context*>(e));
  return 1;
}
