#include "master/resd_notify.h"

#include "lib/fwork/machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "master/failover_transactions.h"
#include "master/master.h"

void RESDnotifyCommandIn::do_command() {
  const char* from = peer != nullptr ? peer->getName().c_str() : "an unknown host";
  Master* m = Master::of(*this);
  if (m == nullptr || peer == nullptr) {
    streamStatus = stream->skiprecord();
    return;
  }
  dprintfx(D_DAEMON, "RESDnotifyCommandIn::do_command: Received RESDnotify from machine = %s\n", from);
  dprintfx(D_TRANSACTION, "@@@ RESDnotify machine %s\n", from);
  if (peer == m->getLocalMachine()) {
    // The resource manager of this master's own machine announces itself.
    m->resourceManagerNotice(peer->getName());
    dprintfx(D_ALWAYS, "RESD_NOTIFY: the resource manager on %s serves.\n", from);
  }
  // Another master names the resource manager, or the local one tells the
  // cluster about itself (manager failover).
  failoverNotify(ResourceManagerRole, *this, stream, peer);
}
