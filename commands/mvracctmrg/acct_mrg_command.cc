/*
 * Collects job or reservation history from one schedd at a time and appends it to a shared file.
 * buildFileName must run before sendTransaction, which opens directory + "/" + historyFile. A
 * transfer sends a request with the caller's credential, reads a reply code, then takes blocks
 * until an empty one arrives. The result is left in transactionReturnCode and bytesXfer, which the
 * next call overwrites.
 */
#include "commands/mvracctmrg/acct_mrg_command.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "platform/mvrapi/fwork/fwork_stream.h"

AcctMrgCommand::AcctMrgCommand(const char* program, bool reserve) : reservation(reserve), cc_(program) {
  // Set in the body because cc_ is declared after directory and so is constructed later than it.
  directory = cc_.setting("GLOBAL_HISTORY");
}

// The stamp is local time down to the minute, so two runs within one minute name the same file,
// and the second appends to it.
void AcctMrgCommand::buildFileName() {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
  historyFile = std::string(reservation ? "reservation_globalhist." : "globalhist.") + stamp;
}

void AcctMrgCommand::sendTransaction(MV_Daemon daemon, const std::string& host) {
  bytesXfer = 0;
  transactionReturnCode = 0;
  int fd = cc_.connectToDaemon(daemon, host);
  if (fd < 0) return;
  MvStream* s = fwork::openStream(fd);
  if (s == nullptr) {
    // No stream exists yet to close, so the descriptor is closed directly; later exits go through
    // closeStream.
    close(fd);
    return;
  }
  int kind = reservation ? 1 : 0;
  Element* cred = nullptr;
  string text, why;
  if (mvr_munge_encode(string(cc_.userName().c_str()), text, why) == 0) cred = Element::allocate_string(text);
  RouteFlag_t word = makeRouteFlag(MV_XactAPI, MV_XactSchedd, static_cast<unsigned>(GetHistoryCmd));
  int ok = fwork::writeHeader(*s, word) && s->route(kind) && s->route(cred) && s->endofrecord(TRUE);
  if (cred != nullptr) cred->deallocate();
  if (!ok) {
    transactionReturnCode = -1;
    fwork::closeStream(s);
    return;
  }
  s->decode();
  int code = 0;
  if (!s->route(code)) {
    transactionReturnCode = -5;
    fwork::closeStream(s);
    return;
  }
  // A reply other than 1 means no data follows; the schedd's code is handed on unchanged, which is
  // how -3, -4 and -6 reach the caller.
  if (code != 1) {
    transactionReturnCode = code;
    fwork::closeStream(s);
    return;
  }
  std::string path = directory + "/" + historyFile;
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    transactionReturnCode = -5;
    fwork::closeStream(s);
    return;
  }
  // Remembers where this host's data begins. If the file holds 500 bytes and the transfer breaks
  // after 300 more, it is cut back to 500.
  off_t start = lseek(out, 0, SEEK_END);
  int rc = 1;
  for (;;) {
    datum d;
    if (!s->route(d)) {
      rc = -5;
      break;
    }
    // An empty block is the end mark, and the one way out of the loop that keeps rc at 1.
    if (d.dsize == 0) {
      free(d.dptr);
      break;
    }
    struct statvfs vfs;
    // With 10 free blocks of 4096 bytes, a block of 50000 is refused before anything of it is
    // written. If fstatvfs fails, the write itself decides.
    if (fstatvfs(out, &vfs) == 0 && static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < uint64_t(d.dsize)) {
      free(d.dptr);
      rc = -2;
      break;
    }
    const char* p = static_cast<const char*>(d.dptr);
    size_t left = size_t(d.dsize);
    // write may take part of the block, so the rest is offered again; an interrupted call is
    // repeated.
    while (left > 0) {
      ssize_t n = write(out, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= size_t(n);
    }
    free(d.dptr);
    if (left > 0) {
      rc = errno == ENOSPC ? -2 : -5;
      break;
    }
    bytesXfer += uint64_t(d.dsize);
  }
  if (rc == 1) s->skiprecord();
  // A host's history goes in whole or not at all.
  if (rc != 1 && start >= 0 && ftruncate(out, start) != 0) rc = -5;
  if (rc == 1 && fsync(out) != 0) rc = -5;
  close(out);
  fwork::closeStream(s);
  transactionReturnCode = rc;
  if (rc != 1) bytesXfer = 0;
}
