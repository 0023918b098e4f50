// The migration record's transaction.
#include "lib/job/migrate_update_data.h"

#include "lib/fwork/all_commands.h"
#include "lib/sdo/mv_stream.h"

MigrateUpdateOutboundTransaction::MigrateUpdateOutboundTransaction(MigrateUpdateData* d)
    : OutboundTransAction(MigrateUpdateCmd, SockStream), _data(d) {
  if (_data != nullptr) _data->get_ref(nullptr);
}

MigrateUpdateOutboundTransaction::~MigrateUpdateOutboundTransaction() {
  if (_data != nullptr) _data->rel_ref(nullptr);
}

void MigrateUpdateOutboundTransaction::do_command() {
  stream->encode();
  Element* e = _data;
  streamStatus = stream->route(e) && stream->endofrecord(TRUE);
}
