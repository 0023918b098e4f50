// The parameters of a migration order: which step moves from which hosts
// to which, who asks, and the CPUs the step uses. A context of the object
// model that travels inside the order; not shared between threads.
#ifndef MORV_LIB_API_COMMON_MIGRATE_PARMS_H
#define MORV_LIB_API_COMMON_MIGRATE_PARMS_H

#include "lib/api/common/cmd_parms.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class CpuUsage;

// What a migration order asks for.
enum migrate_type { MIGRATE_START = 0, MIGRATE_ABORT = 1, MIGRATE_RESUME = 2 };
// Whether the tool's messages go to the job manager as they come.
enum migate_message_option { MIGRATE_MESSAGE_NONE = 0, MIGRATE_MESSAGE_VERBOSE = 1 };

// Data items of a migration order (doc/wire-format.md).
enum {
  MV_VarMigrateParmsStepId = 155001,
  MV_VarMigrateParmsVelkorJobId = 155002,
  MV_VarMigrateParmsType = 155003,
  MV_VarMigrateParmsMessageOption = 155006,
  MV_VarMigrateParmsFromList = 155007,
  MV_VarMigrateParmsToList = 155008,
  MV_VarMigrateParmsCredential = 155010,
};

class MigrateParms : public CmdParms {
 public:
  explicit MigrateParms(CmdType origin);
  // Releases the credential and every CPU usage record, then the texts,
  // the host lists and the CmdParms part.
  ~MigrateParms() override;

  const char* type_name() const override { return "MigrateParms"; }

  const string& stepId() const { return step_id; }
  void stepId(const string& id) { step_id = id; }
  const string& requestingMachine() const { return requesting_machine; }
  void requestingMachine(const string& m) { requesting_machine = m; }
  const string& velkorJobId() const { return velkor_job_id; }
  void velkorJobId(const string& id) { velkor_job_id = id; }
  Vector<string>& fromHostList() { return from_host_list; }
  Vector<string>& toHostList() { return to_host_list; }
  int messageOption() const { return message_option; }
  void messageOption(int o) { message_option = o; }
  int migrateType() const { return migrate_kind; }
  void migrateType(int t) { migrate_kind = t; }
  // The type's name for logs.
  const char* migrateTypeName() const;
  // Held with a reference of these parameters' (null when there is none).
  Context* credential() const { return cred; }
  void credential(Context* c);
  // Appends 'u' to the CPU usage list, taking a reference on it.
  void addCpuUsage(CpuUsage* u);
  const Vector<CpuUsage*>& cpuUsageList() const { return cpu_usage; }

  // The CmdParms items, then the step id, job id, type, message option,
  // the two host lists and the credential (when there is one).
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int decode(MV_Specification spec, MvStream& s) override;
  int do_insert(MV_Specification spec, Element* e) override;

 protected:
  string step_id;
  string requesting_machine;
  string velkor_job_id;
  Vector<string> from_host_list;
  Vector<string> to_host_list;
  int message_option = MIGRATE_MESSAGE_NONE;
  Context* cred = nullptr;
  Vector<CpuUsage*> cpu_usage;  // one reference each
  int migrate_kind = MIGRATE_START;
};

#endif  // MORV_LIB_API_COMMON_MIGRATE_PARMS_H
