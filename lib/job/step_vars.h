// The step variables: what the user's job command file set for one step
// (files and directories, environment, checkpoint and restart settings,
// holds and notification, blocking, the resource limits as hard and soft
// pairs, and the step-variable flags). Travels as a context of kind
// MV_StepVarsType inside its step (doc/job-model.md). Not thread-safe: the
// step's lock guards it.
#ifndef MORV_LIB_JOB_STEP_VARS_H
#define MORV_LIB_JOB_STEP_VARS_H

#include <cstdint>

#include "lib/job/job_fields.h"
#include "lib/util/vector.h"

// Bits of StepVars::flags.
enum {
  STEPVARS_FLAG_RESTART = 1,
  STEPVARS_FLAG_RESTART_FROM_CKPT = 2,
  STEPVARS_FLAG_RESTART_ON_SAME_NODES = 4,
  STEPVARS_FLAG_COSCHEDULE = 32,
  STEPVARS_FLAG_MPICHJOB = 64,
  STEPVARS_FLAG_VELKOR_JOB = 256,
  STEPVARS_FLAG_SCALE_ACROSS = 512,
  STEPVARS_FLAG_STAGE_IN_STEP = 2048,
  STEPVARS_FLAG_STAGE_OUT_STEP = 4096
};

// A resource limit as a hard and a soft value; a negative value is no limit.
struct LimitPair {
  int64_t hard = -1;
  int64_t soft = -1;
};

// Brings a soft limit into line with its hard limit for display: a soft
// limit that is unlimited or above a set hard limit becomes the hard limit.
void AdjustSoftLimit64(int64_t* hard, int64_t* soft);
void AdjustSoftLimit32(int* hard, int* soft);

#define MV_SV_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_SV_ITEM(MV_VarStepVarsFlags, 171001);
MV_SV_ITEM(MV_VarStepVarsErr, 171002);
MV_SV_ITEM(MV_VarStepVarsIn, 171003);
MV_SV_ITEM(MV_VarStepVarsOut, 171004);
MV_SV_ITEM(MV_VarStepVarsIwd, 171005);
MV_SV_ITEM(MV_VarStepVarsShell, 171006);
MV_SV_ITEM(MV_VarStepVarsNotifyUser, 171007);
MV_SV_ITEM(MV_VarStepVarsEnvironment, 171008);
MV_SV_ITEM(MV_VarStepVarsImageSize, 171009);
MV_SV_ITEM(MV_VarStepVarsHold, 171010);
MV_SV_ITEM(MV_VarStepVarsNotification, 171011);
MV_SV_ITEM(MV_VarStepVarsStartDate, 171012);
MV_SV_ITEM(MV_VarStepVarsCheckpoint, 171013);
MV_SV_ITEM(MV_VarStepVarsCkptInterval, 171014);
MV_SV_ITEM(MV_VarStepVarsCkptDir, 171015);
MV_SV_ITEM(MV_VarStepVarsCkptFile, 171016);
MV_SV_ITEM(MV_VarStepVarsCkptExecuteDir, 171017);
MV_SV_ITEM(MV_VarStepVarsBlockingKind, 171018);
MV_SV_ITEM(MV_VarStepVarsBlockingFactor, 171019);
MV_SV_ITEM(MV_VarStepVarsLargePage, 171020);
MV_SV_ITEM(MV_VarStepVarsSmtRequired, 171021);
MV_SV_ITEM(MV_VarStepVarsClusterOption, 171022);
MV_SV_ITEM(MV_VarStepVarsDstgDependency, 171023);
MV_SV_ITEM(MV_VarStepVarsParallelPath, 171024);
MV_SV_ITEM(MV_VarStepVarsVelkorJobId, 171025);
// Limits: hard at 171101 + 2i, soft at 171102 + 2i, i the LimitKind.
MV_SV_ITEM(MV_VarStepVarsLimitORIGIN, 171100);
#undef MV_SV_ITEM

class StepVars : public Context {
 public:
  // The limits, in the order of the long listing's record.
  enum LimitKind {
    LIMIT_CPU = 0,
    LIMIT_DATA,
    LIMIT_CORE,
    LIMIT_FILE,
    LIMIT_RSS,
    LIMIT_STACK,
    LIMIT_STEP_CPU,
    LIMIT_WALL_CLOCK,
    LIMIT_CKPT_TIME,
    LIMIT_AS,
    LIMIT_NPROC,
    LIMIT_MEMLOCK,
    LIMIT_LOCKS,
    LIMIT_NOFILE,
    LIMIT_COUNT
  };
  // Blocking kinds: none given, unlimited, or a blocking factor.
  enum { BLOCKING_UNSPECIFIED = 0, BLOCKING_UNLIMITED = 1, BLOCKING_FACTOR = 2 };

  StepVars() {}

  MV_Type sub_type() const override { return MV_StepVarsType; }
  const char* type_name() const override { return "StepVars"; }
  static Context* createNew() { return new StepVars(); }

  LimitPair& limit(LimitKind k) { return limits[k]; }
  const LimitPair& limit(LimitKind k) const { return limits[k]; }

  // Plain values, public like a record: the step variables are filled in
  // one place (the job manager's command file reader, the stand-ins) and
  // read by the listings.
  int flags = 0;
  string err, in, out, iwd, shell, notify_user, parallel_path;
  Vector<string> environment;
  int64_t image_size = 0;  // kilobytes
  int hold = 0;            // 0 none, 1 user, 2 system, 3 both, 4 ref
  int notification = 0;    // 0 always, 1 error, 2 start, 3 never, 4 complete, 5 ref
  int64_t start_date = 0;  // hold the job until then (seconds since the epoch)
  int checkpoint = 2;      // 0 user, 1 system initiated, 2 no, 3 yes, 4 ref, 5 interval
  int ckpt_interval = 0;
  string ckpt_dir, ckpt_file, ckpt_execute_dir;
  int blocking_kind = BLOCKING_UNSPECIFIED;
  int blocking_factor = 0;
  int large_page = 0;    // 0 no, 1 yes, 2 mandatory
  int smt_required = 2;  // 0 no, 1 yes, 2 as is
  string cluster_option;
  string dstg_dependency;
  string velkor_job_id;  // the checkpoint/restart product's job id text

  template <class V>
  void visitFields(V& v) {
    v(MV_VarStepVarsFlags, flags);
    v(MV_VarStepVarsErr, err);
    v(MV_VarStepVarsIn, in);
    v(MV_VarStepVarsOut, out);
    v(MV_VarStepVarsIwd, iwd);
    v(MV_VarStepVarsShell, shell);
    v(MV_VarStepVarsNotifyUser, notify_user);
    v(MV_VarStepVarsImageSize, image_size);
    v(MV_VarStepVarsHold, hold);
    v(MV_VarStepVarsNotification, notification);
    v(MV_VarStepVarsStartDate, start_date);
    v(MV_VarStepVarsCheckpoint, checkpoint);
    v(MV_VarStepVarsCkptInterval, ckpt_interval);
    v(MV_VarStepVarsCkptDir, ckpt_dir);
    v(MV_VarStepVarsCkptFile, ckpt_file);
    v(MV_VarStepVarsCkptExecuteDir, ckpt_execute_dir);
    v(MV_VarStepVarsBlockingKind, blocking_kind);
    v(MV_VarStepVarsBlockingFactor, blocking_factor);
    v(MV_VarStepVarsLargePage, large_page);
    v(MV_VarStepVarsSmtRequired, smt_required);
    v(MV_VarStepVarsClusterOption, cluster_option);
    v(MV_VarStepVarsDstgDependency, dstg_dependency);
    v(MV_VarStepVarsParallelPath, parallel_path);
    v(MV_VarStepVarsVelkorJobId, velkor_job_id);
    for (int i = 0; i < LIMIT_COUNT; ++i) {
      v(job_fields::spec(MV_VarStepVarsLimitORIGIN + 1 + 2 * i), limits[i].hard);
      v(job_fields::spec(MV_VarStepVarsLimitORIGIN + 2 + 2 * i), limits[i].soft);
    }
  }
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  int decode(MV_Specification spec, MvStream& s) override;
  // Decoding reads the items as Context::route does, a plain field
  // straight in without a call through the object's table per item.
  int route(MvStream& s) override;

 private:
  int decodeItem(MV_Specification spec, MvStream& s);
  LimitPair limits[LIMIT_COUNT];
};

#endif  // MORV_LIB_JOB_STEP_VARS_H
