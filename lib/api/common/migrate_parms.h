// The parameters of a migration order: which step moves from which hosts
// to which, who asks, and the CPUs the step uses. A context of the object
// model that travels inside the order; not shared between threads.
#ifndef MORV_LIB_API_COMMON_MIGRATE_PARMS_H
#define MORV_LIB_API_COMMON_MIGRATE_PARMS_H

#include "lib/api/common/cmd_parms.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class CpuUsage;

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
  const string& messageOption() const { return message_option; }
  void messageOption(const string& o) { message_option = o; }
  int migrateType() const { return migrate_type; }
  void migrateType(int t) { migrate_type = t; }
  // Held with a reference of these parameters' (null when there is none).
  Context* credential() const { return cred; }
  void credential(Context* c);
  // Appends 'u' to the CPU usage list, taking a reference on it.
  void addCpuUsage(CpuUsage* u);
  const Vector<CpuUsage*>& cpuUsageList() const { return cpu_usage; }

 protected:
  string step_id;
  string requesting_machine;
  string velkor_job_id;
  Vector<string> from_host_list;
  Vector<string> to_host_list;
  string message_option;
  Context* cred = nullptr;
  Vector<CpuUsage*> cpu_usage;  // one reference each
  int migrate_type = 0;
};

#endif  // MORV_LIB_API_COMMON_MIGRATE_PARMS_H
