// Progress records of checkpoints and migrations, the transaction that
// carries a migration record, and a resource limit. The handlers of the
// base migration record do nothing; the daemons that act on migrations
// derive their own. Not thread-safe: a record belongs to one transaction.
#ifndef MORV_LIB_JOB_MIGRATE_UPDATE_DATA_H
#define MORV_LIB_JOB_MIGRATE_UPDATE_DATA_H

#include <cstdint>

#include "lib/fwork/trans_action.h"
#include "lib/sdo/context.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class Step;

// The process that sent a migration record.
enum update_origin { UPDATE_FROM_CM = 0, UPDATE_FROM_STARTD = 1, UPDATE_FROM_SCHEDD = 2, UPDATE_FROM_MASTER = 3 };

class MigrateUpdateData : public Context {
 public:
  MigrateUpdateData() {}
  ~MigrateUpdateData() override {}
  MV_Type sub_type() const override { return MV_MigrateUpdateType; }
  const char* type_name() const override { return "MigrateUpdateData"; }
  Element* fetch(const char* item) override { return Context::fetch(item); }

  // Appends 'text' to the message.
  void migrateMsg(const string& text) { message += text; }
  virtual void abortMigration() {}
  virtual int processMigrateEnd(Step*) { return 0; }
  virtual int processMigrateMessage(Step*) { return 0; }
  virtual int processMigrateReady(Step*) { return 0; }
  virtual int processMigratePaused(Step*) { return 0; }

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
};

enum { CKPT_START = 1 };

class CkptUpdateData : public Context {
 public:
  CkptUpdateData() {}
  ~CkptUpdateData() override {}
  const char* type_name() const override { return "CkptUpdateData"; }
  // Appends 'text' to the error message.
  void ckptErrmsg(const string& text) { error_message += text; }

  string step_id;
  int event = CKPT_START;
  int start_time = 0;
  int end_time = 0;
  int return_code = 0;
  string error_message;
};

// 239 with one migration record, held with a reference.
class MigrateUpdateOutboundTransaction : public OutboundTransAction {
 public:
  explicit MigrateUpdateOutboundTransaction(MigrateUpdateData* d);
  ~MigrateUpdateOutboundTransaction() override;
  // The record element, then the end of the record.
  void do_command() override;
  MigrateUpdateData* data() const { return _data; }

 private:
  MigrateUpdateData* _data;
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
