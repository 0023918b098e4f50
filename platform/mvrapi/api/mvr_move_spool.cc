// mvr_move_spool: hands the job records of a spool folder to a schedd, one
// job at a time (transaction 143, MoveJobCmd; doc/admin-commands.md).
#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "h/mvr_admin_api.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/config_data.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/net_stream.h"
#include "lib/util/datum.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "platform/mvrapi/api/mvr_query_internal.h"
#include "platform/mvrapi/fwork/fwork_stream.h"

namespace {

const char kSuffix[] = ".job";

// The attribute sits on a separate declaration because GCC does not accept it there on a
// definition.
MvError* record(const char* format, ...) __attribute__((format(printf, 1, 2)));
MvError* record(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // The finished text is passed through "%s", so a percent sign in a path or reason is not read as
  // a format.
  return new MvError(SEVINFO, nullptr, "%s", buf);
}

// The job records of the folder: "<job id>.job" regular files, by name.
int jobFiles(const std::string& dir, std::vector<std::string>* jobs) {
  // On failure errno is left for the caller's message.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    std::string name = e->d_name;
    // sizeof counts the terminating null, so k is 4. "a.1.job" has n = 7 and gives the id "a.1"; a
    // file named just ".job" is skipped, as its id would be empty.
    size_t n = name.size(), k = sizeof kSuffix - 1;
    if (n <= k || name.compare(n - k, k, kSuffix) != 0) continue;
    struct stat st;
    // lstat does not follow links, so a link named like a record is passed over.
    if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    jobs->push_back(name.substr(0, n - k));
  }
  closedir(d);
  // readdir promises no order; sorting makes the jobs go out by name.
  std::sort(jobs->begin(), jobs->end());
  return 0;
}

bool readRecord(const std::string& path, std::string* out) {
  // The name may have become a link since the folder was listed; O_NOFOLLOW makes the open fail
  // then.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  // The record travels as one datum, so a file above the datum limit is refused before reading.
  bool ok = fstat(fd, &st) == 0 && st.st_size <= static_cast<off_t>(MV_MAX_DATUM_LENGTH);
  out->clear();
  char buf[8192];
  ssize_t n = 0;
  while (ok && (n = read(fd, buf, sizeof buf)) > 0) out->append(buf, size_t(n));
  close(fd);
  // n is 0 at the end of the file and negative after a read error, so a partly read record is not
  // passed on.
  return ok && n == 0;
}

// Sends one job; 0 when the schedd took it, else non-zero with 'why'.
int sendJob(mvr_resmgr_handle* h, const std::string& address, int port, const std::string& job,
            const std::string& bytes, std::string* why) {
  // Each job has a connection of its own, so a broken one does not affect the jobs after it.
  int fd = mvr_connect_tcp(string(address.c_str()), port, h->timeout_sec);
  if (fd < 0) {
    *why = std::string("cannot connect to the schedd: ") + strerror(errno);
    return 1;
  }
  MvStream* s = fwork::openStream(fd);
  if (s == nullptr) {
    close(fd);
    *why = "cannot open a stream to the schedd";
    return 1;
  }
  string id(job.c_str());
  datum d;
  // The datum borrows the memory of 'bytes', which must stay unchanged until the record is sent.
  d.dptr = bytes.empty() ? nullptr : const_cast<char*>(bytes.data());
  d.dsize = static_cast<int>(bytes.size());
  Element* cred = nullptr;
  string text, reason;
  // Without a credential 'cred' stays null but is still routed below, keeping its place in the
  // record.
  if (mvr_munge_encode(h->user, text, reason) == 0) cred = Element::allocate_string(text);
  RouteFlag_t word = makeRouteFlag(MV_XactAPI, MV_XactSchedd, static_cast<unsigned>(MoveJobCmd));
  // The order is the wire format: header, job id, record, credential. The first failure stops the
  // chain, and the answer is then not read.
  int ok = fwork::writeHeader(*s, word) && s->route(id) && s->route(d) && s->route(cred) && s->endofrecord(TRUE);
  if (cred != nullptr) cred->deallocate();
  int ack = -1;
  string message;
  if (ok) {
    // Turns the stream from sending to receiving; the same route() calls now fill their arguments.
    s->decode();
    ok = s->route(ack) && s->route(message) && s->skiprecord();
  }
  fwork::closeStream(s);
  if (!ok) {
    *why = "the schedd did not answer";
    return 1;
  }
  if (ack != 0) {
    *why = message.length() > 0 ? message.c_str() : "the schedd refused the job";
    // The schedd's own non-zero code is returned, and the callback receives it as rc.
    return ack;
  }
  return 0;
}

}  // namespace

// Reads the first request and no further ones. Returns 0 if all jobs were moved, which includes a
// folder without any, else -1.
int mvr_move_spool(mvr_resmgr_handle_t* handle, mvr_move_spool_param** requests, mvr_move_spool_callback callback,
                   MvError** error) {
  if (error != nullptr) *error = nullptr;
  // Takes over the error: it goes to the caller's slot, or is deleted if there is none.
  auto fail = [&](MvError* e) {
    if (error != nullptr)
      *error = e;
    else
      delete e;
    return -1;
  };
  if (handle == nullptr || handle->config == nullptr)
    return fail(record("%s: The interface is not open.\n", dprintf_command()));
  // The tests run left to right, each pointer being checked before the next test reads through it.
  if (requests == nullptr || requests[0] == nullptr || requests[0]->schedd_host == nullptr ||
      requests[0]->schedd_host[0] == nullptr || requests[0]->spool_directory == nullptr ||
      requests[0]->data != MVR_MOVE_SPOOL_JOBS)
    return fail(record("%s: The spool move request is not complete.\n", dprintf_command()));
  mvr_move_spool_param* req = requests[0];
  const char* host = req->schedd_host[0];
  const ConfigStanza* m = handle->config->machineByName(host);
  if (host[0] == '-' || m == nullptr)
    return fail(record("%s: %s is not a machine of the cluster.\n", dprintf_command(), host));
  std::string address = handle->config->getString(CFG_MACHINE, m->name().c_str(), "address").c_str();
  if (address.empty()) address = m->name().c_str();
  int port = static_cast<int>(handle->config->globalInt("SCHEDD_STREAM_PORT", 9605));
  std::string dir = req->spool_directory;
  std::vector<std::string> jobs;
  // The list is complete before the first job is sent, so removing records below does not disturb
  // the reading of the folder.
  if (jobFiles(dir, &jobs) != 0)
    return fail(record("%s: Cannot read the spool directory %s: %s.\n", dprintf_command(), dir.c_str(), strerror(errno)));
  int failed = 0;
  for (const std::string& job : jobs) {
    std::string path = dir + "/" + job + kSuffix;
    std::string bytes, why;
    int rc;
    if (!readRecord(path, &bytes)) {
      why = "its record cannot be read";
      rc = 1;
    } else {
      rc = sendJob(handle, address, port, job, bytes, &why);
    }
    // A record the schedd took leaves the folder; one it did not stays.
    if (rc == 0 && unlink(path.c_str()) != 0) {
      why = std::string("the schedd took it, but its record cannot be removed: ") + strerror(errno);
      rc = 1;
    }
    MvError* msg = rc == 0 ? record("The records for job %s were transferred to %s.\n", job.c_str(), m->name().c_str())
                           : record("%s: Job %s: %s.\n", dprintf_command(), job.c_str(), why.c_str());
    // A failed job does not stop the loop. With 2 failures among 5 jobs the others are still
    // moved, and the final error says "2 of 5".
    if (rc != 0) ++failed;
    if (callback != nullptr) {
      // The callback takes a writable char*, so it gets a copy that lasts for the call.
      std::string id = job;
      // The message goes by address, so the callback may free it and set it to null, as mvr_error
      // does; the delete below then does nothing.
      callback(&id[0], rc, &msg);
    }
    delete msg;
  }
  if (failed > 0)
    return fail(record("%s: %d of %d jobs were not transferred.\n", dprintf_command(), failed, int(jobs.size())));
  return 0;
}
