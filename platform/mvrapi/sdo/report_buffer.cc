/*
 * Reads a counted buffer into a heap datum that the caller releases with free_report_buffer, which
 * also nulls the pointer. On failure it logs the caller's format with the machine name and returns
 * null.
 */
#include "lib/sdo/report_buffer.h"

#include <cstdlib>

#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

datum* read_report_buffer(MvStream& s, const char* failure, const char* machine_name) {
  datum* d = new datum;
  s.decode();
  if (!s.route(*d) || d->dsize < 0 || d->dsize > kMaxReportBuffer) {
    dprintfx(D_ALWAYS, failure, machine_name);
    free(d->dptr);
    delete d;
    return nullptr;
  }
  return d;
}

void free_report_buffer(datum*& d) {
  if (d == nullptr) return;
  free(d->dptr);
  delete d;
  d = nullptr;
}
