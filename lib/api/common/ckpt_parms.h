// The parameters of a checkpoint order: which step, what kind of
// checkpoint, who asks, and the limits that bound it. VelkorCkptParms adds
// what the checkpoint tools of the master need. Contexts of the object
// model that travel inside the order; not shared between threads.
#ifndef MORV_LIB_API_COMMON_CKPT_PARMS_H
#define MORV_LIB_API_COMMON_CKPT_PARMS_H

#include "lib/api/common/cmd_parms.h"
#include "lib/job/migrate_update_data.h"
#include "lib/util/mvstring.h"

// What a checkpoint does to the step.
enum ckpt_type {
  CKPT_NONE = 0,
  CKPT_AND_CONTINUE = 1,
  CKPT_AND_TERMINATE = 2,
  CKPT_AND_HOLD = 3,
  CKPT_AND_VACATE = 4,
  CKPT_AND_FLUSH = 5,
  CKPT_ABORT = 6,
};

// Data items of the two parts.
enum {
  MV_VarCkptParmsStepId = 59001,
  MV_VarCkptParmsCkptType = 59005,
  MV_VarVelkorCkptParmsVelkorJobID = 114001,
  MV_VarVelkorCkptParmsCkptDir = 114002,
  MV_VarVelkorCkptParmsCredential = 114003,
  MV_VarVelkorCkptParmsSoftLimitExceeded = 114004,
  MV_VarVelkorCkptParmsCkptTimeLimit = 114005,
  MV_VarVelkorCkptParmsScheddHostName = 114006,
};

class CkptParms : public CmdParms {
 public:
  explicit CkptParms(CmdType origin) : CmdParms(origin) {}
  // The limit, the texts, then the CmdParms part.
  ~CkptParms() override {}

  const char* type_name() const override { return "CkptParms"; }

  ckpt_type ckptType() const { return ckpt_kind; }
  void ckptType(ckpt_type t) { ckpt_kind = t; }
  // Host name of the startd that sent the order (set by the receiver).
  const string& requestingMachine() const { return requesting_machine; }
  void requestingMachine(const string& m) { requesting_machine = m; }
  const string& stepId() const { return step_id; }
  void stepId(const string& id) { step_id = id; }
  MvLimit& ckptLimit() { return ckpt_limit; }

  // The step id and the checkpoint kind after the CmdParms items.
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 protected:
  string step_id;
  string requesting_machine;
  MvLimit ckpt_limit;
  ckpt_type ckpt_kind = CKPT_NONE;
};

class VelkorCkptParms : public CkptParms {
 public:
  explicit VelkorCkptParms(CmdType origin) : CkptParms(origin) {}
  // Releases the credential, then the limit and texts, then the CkptParms
  // part.
  ~VelkorCkptParms() override;

  const char* type_name() const override { return "VelkorCkptParms"; }

  const string& ckptDir() const { return ckpt_dir; }
  void ckptDir(const string& d) { ckpt_dir = d; }
  // The owner's credentials for the checkpoint tool, held with a reference
  // of these parameters' (null when there are none).
  Context* credential() const { return cred; }
  // Takes a reference on 'c' and gives back the one on the old credential.
  void credential(Context* c);
  const string& velkorJobID() const { return velkor_job_id; }
  void velkorJobID(const string& id) { velkor_job_id = id; }
  const string& scheddHost() const { return schedd_host; }
  void scheddHost(const string& h) { schedd_host = h; }
  MvLimit& ckptTimeLimit() { return ckpt_time_limit; }
  int softLimitExceeded() const { return soft_limit_exceeded; }
  void softLimitExceeded(int v) { soft_limit_exceeded = v; }

  // The CkptParms items, then the job id, directory, soft-limit flag,
  // schedd host, time limit and the credential (when there is one).
  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 protected:
  string ckpt_dir;
  string velkor_job_id;
  string schedd_host;
  MvLimit ckpt_time_limit;
  Context* cred = nullptr;
  int soft_limit_exceeded = 0;
};

#endif  // MORV_LIB_API_COMMON_CKPT_PARMS_H
