// Source statistics of a loaded configuration.
#include "lib/config/mv_config_stats.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lib/config/master_config.h"
#include "lib/sdo/mv_stream.h"

// An empty path or a failed stat leaves the other fields at their defaults, so the result still
// names its file and no error is reported.
MvConfigFileStat MvConfigFileStat::of(const string& path) {
  MvConfigFileStat s;
  s.path = path;
  struct stat st;
  if (path.length() > 0 && stat(path.c_str(), &st) == 0) {
    s.size = st.st_size;
    // Seconds are widened before the multiplication; 2 s and 5 ns give 2000000005.
    s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.inode = int64_t(st.st_ino);
    s.device = int64_t(st.st_dev);
  }
  return s;
}

MvConfigStats MvConfigStats::forSource(const MasterConfigData& master, const std::vector<string>& files) {
  MvConfigStats s;
  s.source_flags = master._flags;
  s.odbc_stanza = master.odbc_stanza;
  s.server_hosts = master.server_hosts;
  s.master_file = MvConfigFileStat::of(master.master_config_file);
  for (const string& f : files) s.files.push_back(MvConfigFileStat::of(f));
  s.load_time = int64_t(time(nullptr));
  s.loader_pid = int64_t(getpid());
  return s;
}

// Returns 1 only when both sides have files as their source and the master file and each listed
// file still match a fresh stat.
int MvConfigStats::isUpToDate(const MasterConfigData& master) const {
  if ((master._flags & SOURCE_IS_FILES) == 0 || (source_flags & SOURCE_IS_FILES) == 0) return 0;
  if (!master_file.sameAs(MvConfigFileStat::of(master.master_config_file))) return 0;
  // Without listed files there is nothing to compare, so the answer is "not up to date".
  if (files.empty()) return 0;
  for (const MvConfigFileStat& f : files)
    if (f.size < 0 || !f.sameAs(MvConfigFileStat::of(f.path))) return 0;
  return 1;
}

namespace {

int routeFile(NetStream& s, MvConfigFileStat& f) {
  return s.route(f.path) && s.route(f.size) && s.route(f.mtime_ns) && s.route(f.inode) &&
         s.route(f.device);
}

// The stream's direction decides between encoding and decoding, so the order of these calls is the
// stored format for both. Change the order and the version together.
int routeStats(NetStream& s, MvConfigStats& st) {
  int version = 1;
  if (!s.route(version) || version != 1) return 0;
  if (!(s.route(st.source_flags) && s.route(st.odbc_stanza) && routeFile(s, st.master_file) &&
        s.route(st.load_time) && s.route(st.loader_pid)))
    return 0;
  int n = int(st.server_hosts.size());
  // The count is bounded before the vector is sized from it, so a damaged count cannot demand a
  // huge allocation.
  if (!s.route(n) || n < 0 || unsigned(n) > MV_MAX_ARRAY_COUNT) return 0;
  if (s.isDecoding()) st.server_hosts.assign(size_t(n), string());
  for (int i = 0; i < n; ++i)
    if (!s.route(st.server_hosts[i])) return 0;
  n = int(st.files.size());
  if (!s.route(n) || n < 0 || unsigned(n) > MV_MAX_ARRAY_COUNT) return 0;
  if (s.isDecoding()) st.files.assign(size_t(n), MvConfigFileStat());
  for (int i = 0; i < n; ++i)
    if (!routeFile(s, st.files[i])) return 0;
  return 1;
}

}  // namespace

// On success the caller owns out->dptr; on failure *out is left untouched.
int MvConfigStats::encode(datum* out) const {
  datum d;
  NetRecordStream s(d, XDR_ENCODE);
  MvConfigStats copy = *this;
  if (!routeStats(s, copy) || !xdrbuf_flush(s)) {
    free(d.dptr);
    return 0;
  }
  *out = d;
  return 1;
}

// Decodes into a local object first, so a failure halfway leaves this object as it was.
int MvConfigStats::decode(const datum& in) {
  datum d = in;
  NetRecordStream s(d, XDR_DECODE);
  MvConfigStats got;
  if (!routeStats(s, got)) return 0;
  *this = got;
  return 1;
}
