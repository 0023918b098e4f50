#include "master/resd_notify.h"

#include "lib/fwork/machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "master/master.h"

void RESDnotifyCommandIn::do_command() {
  // The record is empty: reading its end is the whole request.
  streamStatus = stream->skiprecord();
  const char* from = peer != nullptr ? peer->getName().c_str() : "an unknown host";
  if (!streamStatus) {
    dprintfx(D_ALWAYS, "RESD_NOTIFY: the notice from %s could not be read.\n", from);
    return;
  }
  Master* m = Master::of(*this);
  // Only the resource manager of this master's own machine announces
  // itself here; a notice from any other host is refused.
  if (m == nullptr || peer == nullptr || peer != m->getLocalMachine()) {
    dprintfx(D_ALWAYS, "RESD_NOTIFY: refused a notice from %s, which is not this master's machine.\n", from);
    return;
  }
  m->resourceManagerNotice(peer->getName());
  dprintfx(D_ALWAYS, "RESD_NOTIFY: the resource manager on %s serves.\n", from);
}
