// Progress records of checkpoints and migrations, the transaction that
// carries a migration record, and a resource limit. The handlers of the
// base migration record do nothing; the daemons that act on migrations
// derive their own. Not thread-safe: a record belongs to one transaction.
#ifndef MORV_LIB_JOB_MIGRATE_UPDATE_DATA_H
#define MORV_LIB_JOB_MIGRATE_UPDATE_DATA_H

#include <cstdint>
#include <vector>

#include "lib/fwork/trans_action.h"
#include "lib/sdo/context.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class Step;

// The process that sent a migration record.
enum update_origin { UPDATE_FROM_CM = 0, UPDATE_FROM_STARTD = 1, UPDATE_FROM_SCHEDD = 2, UPDATE_FROM_MASTER = 3 };

// Data items of a migration record (doc/wire-format.md).
enum {
  MV_VarMigrateUpdateStepId = 156001,
  MV_VarMigrateUpdateEvent = 156002,
  MV_VarMigrateUpdateMigrateStatus = 156005,
  MV_VarMigrateUpdateReturnCode = 156006,
  MV_VarMigrateUpdateMessage = 156008,
  MV_VarMigrateUpdateSendingProcess = 156011,
};

class MigrateUpdateData : public Context {
 public:
  // What a record tells.
  enum event_code { MIGRATE_READY = 0, MIGRATE_PAUSED = 1, MIGRATE_END = 2, MIGRATE_MESSAGE = 3, MIGRATE_VERIFY = 4 };
  // How a migration went: these, or a tool's own code.
  enum migrate_ret_code { MIGRATE_OK = 0, MIGRATE_FAILED = 1, MIGRATE_FAILED_VACATE_JOB = 2 };

  MigrateUpdateData() {}
  ~MigrateUpdateData() override {}
  MV_Type sub_type() const override { return MV_MigrateUpdateType; }
  const char* type_name() const override { return "MigrateUpdateData"; }
  Element* fetch(const char* item) override { return Context::fetch(item); }
  Element* fetch(MV_Specification spec) override;
  // The step id, event, status list, return code, message and sender.
  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;

  // Appends 'text' to the message.
  void migrateMsg(const string& text) { message += text; }
  // Applies a received record: the handler of its event; 0.
  virtual int processData(Step* step);
  virtual void abortMigration() {}
  virtual int processMigrateEnd(Step*) { return 0; }
  virtual int processMigrateMessage(Step*) { return 0; }
  virtual int processMigrateReady(Step*) { return 0; }
  virtual int processMigratePaused(Step*) { return 0; }
  virtual int processMigrateVerify(Step*) { return 0; }
  // The event's name for logs.
  static const char* eventName(int event);

  string step_id;
  string target_host;
  int event = 0;  // set by the user of the record
  int start_time = 0;
  int end_time = 0;
  Vector<string> source_hosts;
  Vector<string> target_hosts;
  int return_code = 0;
  int wall_clock_used = 0;
  string message;
  update_origin origin = UPDATE_FROM_SCHEDD;
  std::vector<int> migrate_status;  // one per source host, from the migration tool
};

// What a checkpoint record tells.
enum ckpt_event_code { CKPT_REQUEST = 0, CKPT_START = 1, CKPT_END = 2, CKPT_STATUS = 3, CKPT_START_FAIL = 4,
                       CKPT_REMOTE = 5 };

// Data items of a checkpoint record (doc/wire-format.md).
enum {
  MV_VarCkptUpdateStepId = 60001,
  MV_VarCkptUpdateEvent = 60002,
  MV_VarCkptUpdateStartTime = 60003,
  MV_VarCkptUpdateEndTime = 60004,
  MV_VarCkptUpdateReturnCode = 60005,
  MV_VarCkptUpdateErrorMsg = 60009,
};

class CkptUpdateData : public Context {
 public:
  typedef ckpt_event_code event_code;
  CkptUpdateData() {}
  ~CkptUpdateData() override {}
  const char* type_name() const override { return "CkptUpdateData"; }
  Element* fetch(const char* item) override { return Context::fetch(item); }
  Element* fetch(MV_Specification spec) override;
  // The step id, event, start and end times, return code and error text.
  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;
  // Appends 'text' to the error message.
  void ckptErrmsg(const string& text) { error_message += text; }
  const char* eventName() const;

  string step_id;
  int event = CKPT_START;
  int start_time = 0;
  int end_time = 0;
  int return_code = 0;
  string error_message;
};

// 93 with one checkpoint record, held with a reference. 'retry': the
// failed attempts retried, -1 for as long as the queue keeps trying.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
 public:
  CkptUpdateOutboundTransaction(CkptUpdateData* d, int retry);
  ~CkptUpdateOutboundTransaction() override;
  // The record element, then the end of the record.
  void do_command() override;
  ReInitRC_t reInit(int attempts) override;
  CkptUpdateData* data() const { return _data; }

 private:
  CkptUpdateData* _data;
  int _retry;
};

// 239 with one migration record, held with a reference. 'retry' as for
// 93; the default keeps trying.
class MigrateUpdateOutboundTransaction : public OutboundTransAction {
 public:
  explicit MigrateUpdateOutboundTransaction(MigrateUpdateData* d, int retry = -1);
  ~MigrateUpdateOutboundTransaction() override;
  // The record element, then the end of the record.
  void do_command() override;
  ReInitRC_t reInit(int attempts) override;
  MigrateUpdateData* data() const { return _data; }

 private:
  MigrateUpdateData* _data;
  int _retry;
};

// A resource limit: hard and soft values and the limit's name, with the
// texts that label them in listings.
class MvLimit : public Context {
 public:
  MvLimit() {}
  ~MvLimit() override {}
  const char* type_name() const override { return "MvLimit"; }
  Element* fetch(const char* item) override { return Context::fetch(item); }

  int64_t hard() const { return _hard; }
  int64_t soft() const { return _soft; }
  const string& name() const { return _name; }
  void setLimit(int64_t hard_value, int64_t soft_value) {
    _hard = hard_value;
    _soft = soft_value;
  }
  void setName(const string& n) { _name = n; }

  string hard_label;
  string soft_label;

 private:
  int64_t _hard = 0;
  int64_t _soft = 0;
  string _name;
};

#endif  // MORV_LIB_JOB_MIGRATE_UPDATE_DATA_H
