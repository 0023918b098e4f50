// The checkpoint and migration records and their transactions.
#include "lib/job/migrate_update_data.h"

#include <string>

#include "lib/fwork/all_commands.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/vector.h"

namespace {

// Lets the item constants be passed where an MV_Specification is wanted.
constexpr MV_Specification spec(int item) { return static_cast<MV_Specification>(item); }

// Bound of a decoded status list: one entry per host a step leaves.
constexpr int kMaxStatusEntries = 65536;

// A negative retry means to try without end. Otherwise the attempt equal to retry is still
// repeated: with retry 3, attempts up to 3 give RETRY and 4 gives DEQUEUE.
ReInitRC_t retryAnswer(int retry, int attempts) { return retry < 0 || attempts <= retry ? RETRY : DEQUEUE; }

}  // namespace

// --- migration record ----------------------------------------------------

Element* MigrateUpdateData::fetch(MV_Specification s) {
  // Values come back as newly allocated elements, so the caller gets copies and cannot change the
  // record through them. Items not listed go to the base class.
  switch (static_cast<int>(s)) {
    case MV_VarMigrateUpdateStepId: return Element::allocate_string(step_id);
    case MV_VarMigrateUpdateEvent: return Element::allocate_int(event);
    case MV_VarMigrateUpdateReturnCode: return Element::allocate_int(return_code);
    case MV_VarMigrateUpdateMessage: return Element::allocate_string(message);
    case MV_VarMigrateUpdateSendingProcess: return Element::allocate_int(static_cast<int>(origin));
    default: return Context::fetch(s);
  }
}

int MigrateUpdateData::encode(MvStream& s) {
  Vector<string> status(0, 5);
  // The status numbers travel as decimal text in a string vector, so 0 and -1 are sent as "0" and
  // "-1". decode() turns them back with atoi().
  for (size_t i = 0; i < migrate_status.size(); ++i)
    status[static_cast<int>(i)] = string(std::to_string(migrate_status[i]).c_str());
  // The chain stops at the first item that fails, and the result then tells the caller that the
  // record is incomplete. The item numbers must stay the same as those in decode().
  return route_item(s, spec(MV_VarMigrateUpdateStepId), step_id) &&
         route_item(s, spec(MV_VarMigrateUpdateEvent), event) &&
         route_item(s, spec(MV_VarMigrateUpdateMigrateStatus), status) &&
         route_item(s, spec(MV_VarMigrateUpdateReturnCode), return_code) &&
         route_item(s, spec(MV_VarMigrateUpdateMessage), message) &&
         route_item(s, spec(MV_VarMigrateUpdateSendingProcess), static_cast<int>(origin));
}

int MigrateUpdateData::decode(MV_Specification s, MvStream& st) {
  // decode_item() results are reduced to 1 or 0. Items this class does not know go to the base
  // class.
  switch (static_cast<int>(s)) {
    case MV_VarMigrateUpdateStepId: return decode_item(st, step_id) != 0;
    case MV_VarMigrateUpdateEvent: return decode_item(st, event) != 0;
    case MV_VarMigrateUpdateReturnCode: return decode_item(st, return_code) != 0;
    case MV_VarMigrateUpdateMessage: return decode_item(st, message) != 0;
    case MV_VarMigrateUpdateMigrateStatus: {
      Vector<string> status(0, 5);
      // The list is read into a local vector and checked before migrate_status is touched, so a
      // failed read or an oversized list leaves the old entries in place. 65536 entries pass,
      // 65537 do not.
      if (decode_item(st, status) == 0 || status.size() > kMaxStatusEntries) return 0;
      migrate_status.clear();
      // Text that does not start with a number becomes 0, as atoi() gives no error.
      for (int i = 0; i < status.size(); ++i) migrate_status.push_back(atoi(status[i].c_str()));
      return 1;
    }
    case MV_VarMigrateUpdateSendingProcess: {
      int v = 0;
      // The range is checked before the cast, so origin only receives a number from UPDATE_FROM_CM
      // to UPDATE_FROM_MASTER. On a refusal it keeps its old value.
      if (decode_item(st, v) == 0 || v < UPDATE_FROM_CM || v > UPDATE_FROM_MASTER) return 0;
      origin = static_cast<update_origin>(v);
      return 1;
    }
    default: return Context::decode(s, st);
  }
}

int MigrateUpdateData::processData(Step* step) {
  // The event stored in the record picks the handler, so event must be set or decoded before this
  // call. The step is passed on unchecked, and an unknown event returns 0 without calling a
  // handler.
  switch (event) {
    case MIGRATE_READY: return processMigrateReady(step);
    case MIGRATE_PAUSED: return processMigratePaused(step);
    case MIGRATE_END: return processMigrateEnd(step);
    case MIGRATE_MESSAGE: return processMigrateMessage(step);
    case MIGRATE_VERIFY: return processMigrateVerify(step);
    default: return 0;
  }
}

const char* MigrateUpdateData::eventName(int event) {
  // Works on the number passed in, not on a record's own event. The names are string literals, so
  // callers must not free them.
  switch (event) {
    case MIGRATE_READY: return "MIGRATE_READY";
    case MIGRATE_PAUSED: return "MIGRATE_PAUSED";
    case MIGRATE_END: return "MIGRATE_END";
    case MIGRATE_MESSAGE: return "MIGRATE_MESSAGE";
    case MIGRATE_VERIFY: return "MIGRATE_VERIFY";
    default: return "UNKNOWN";
  }
}

MigrateUpdateOutboundTransaction::MigrateUpdateOutboundTransaction(MigrateUpdateData* d, int retry)
    : OutboundTransAction(MigrateUpdateCmd, SockStream), _data(d), _retry(retry) {
  // The transaction holds its own reference, so the record stays valid until it has been sent even
  // if the creator lets go first. A null record is accepted and takes none.
  if (_data != nullptr) _data->get_ref(nullptr);
}

MigrateUpdateOutboundTransaction::~MigrateUpdateOutboundTransaction() {
  // Matches the reference from the constructor, under the same null test.
  if (_data != nullptr) _data->rel_ref(nullptr);
}

void MigrateUpdateOutboundTransaction::do_command() {
  stream->encode();
  Element* e = _data;
  // The record is ended and pushed out only if it was routed in full; a failure of either step
  // shows in streamStatus.
  streamStatus = stream->route(e) && stream->endofrecord(TRUE);
}

// The answer depends only on the retry count given at construction and the attempts so far, not on
// why the last attempt failed.
ReInitRC_t MigrateUpdateOutboundTransaction::reInit(int attempts) { return retryAnswer(_retry, attempts); }

// --- checkpoint record ---------------------------------------------------

Element* CkptUpdateData::fetch(MV_Specification s) {
  // The times are handed out as int elements, like the event and the return code.
  switch (static_cast<int>(s)) {
    case MV_VarCkptUpdateStepId: return Element::allocate_string(step_id);
    case MV_VarCkptUpdateEvent: return Element::allocate_int(event);
    case MV_VarCkptUpdateStartTime: return Element::allocate_int(start_time);
    case MV_VarCkptUpdateEndTime: return Element::allocate_int(end_time);
    case MV_VarCkptUpdateReturnCode: return Element::allocate_int(return_code);
    case MV_VarCkptUpdateErrorMsg: return Element::allocate_string(error_message);
    default: return Context::fetch(s);
  }
}

int CkptUpdateData::encode(MvStream& s) {
  // Six items, sent in this order under the numbers that decode() matches. As the reader goes by
  // number, it does not depend on the order.
  return route_item(s, spec(MV_VarCkptUpdateStepId), step_id) && route_item(s, spec(MV_VarCkptUpdateEvent), event) &&
         route_item(s, spec(MV_VarCkptUpdateStartTime), start_time) &&
         route_item(s, spec(MV_VarCkptUpdateEndTime), end_time) &&
         route_item(s, spec(MV_VarCkptUpdateReturnCode), return_code) &&
         route_item(s, spec(MV_VarCkptUpdateErrorMsg), error_message);
}

int CkptUpdateData::decode(MV_Specification s, MvStream& st) {
  // A value is read straight into its member, with no range check on the event; eventName()
  // answers "UNKNOWN" for one it does not know.
  switch (static_cast<int>(s)) {
    case MV_VarCkptUpdateStepId: return decode_item(st, step_id) != 0;
    case MV_VarCkptUpdateEvent: return decode_item(st, event) != 0;
    case MV_VarCkptUpdateStartTime: return decode_item(st, start_time) != 0;
    case MV_VarCkptUpdateEndTime: return decode_item(st, end_time) != 0;
    case MV_VarCkptUpdateReturnCode: return decode_item(st, return_code) != 0;
    case MV_VarCkptUpdateErrorMsg: return decode_item(st, error_message) != 0;
    default: return Context::decode(s, st);
  }
}

const char* CkptUpdateData::eventName() const {
  // Names this record's own event, unlike MigrateUpdateData::eventName(), which is given the
  // number.
  switch (event) {
    case CKPT_REQUEST: return "CKPT_REQUEST";
    case CKPT_START: return "CKPT_START";
    case CKPT_END: return "CKPT_END";
    case CKPT_STATUS: return "CKPT_STATUS";
    case CKPT_START_FAIL: return "CKPT_START_FAIL";
    case CKPT_REMOTE: return "CKPT_REMOTE";
    default: return "UNKNOWN";
  }
}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* d, int retry)
    : OutboundTransAction(CkptUpdateCmd, SockStream), _data(d), _retry(retry) {
  // Keeps the checkpoint record alive for as long as the transaction exists; the destructor
  // releases it.
  if (_data != nullptr) _data->get_ref(nullptr);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
  if (_data != nullptr) _data->rel_ref(nullptr);
}

void CkptUpdateOutboundTransaction::do_command() {
  // The stream must be switched to encoding before the record is routed, since the same route()
  // call serves both directions.
  stream->encode();
  Element* e = _data;
  streamStatus = stream->route(e) && stream->endofrecord(TRUE);
}

// Follows the same retry rule as the migration transaction.
ReInitRC_t CkptUpdateOutboundTransaction::reInit(int attempts) { return retryAnswer(_retry, attempts); }
