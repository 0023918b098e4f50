// What a configuration was read from, kept in the segment beside it: the
// master configuration file, the source, and for configuration files the
// identity of each file read. A later load compares it with the source to
// tell whether the segment is still current; a reader compares the master
// file to tell whether the segment is its node's. Plain data; not shared.
#ifndef MORV_LIB_CONFIG_MV_CONFIG_STATS_H
#define MORV_LIB_CONFIG_MV_CONFIG_STATS_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "lib/util/datum.h"
#include "lib/util/mvstring.h"

struct MasterConfigData;

struct MvConfigFileStat {
  string path;
  int64_t size = -1;      // -1: the file could not be found
  int64_t mtime_ns = 0;
  int64_t inode = 0;
  int64_t device = 0;

  // The identity of 'path' now.
  static MvConfigFileStat of(const string& path);
  int sameAs(const MvConfigFileStat& o) const {
    return path == o.path && size == o.size && mtime_ns == o.mtime_ns && inode == o.inode &&
           device == o.device;
  }
};

class MvConfigStats {
 public:
  int source_flags = 0;       // Config_flags_t bits of the master file
  string odbc_stanza;         // data source, for a database configuration
  std::vector<string> server_hosts;
  MvConfigFileStat master_file;
  std::vector<MvConfigFileStat> files;  // configuration files read, in order
  int64_t load_time = 0;      // seconds since the epoch
  int64_t loader_pid = 0;

  // The statistics of a read of the source that 'master' names, with the
  // configuration files 'files' (none for a database or a server).
  static MvConfigStats forSource(const MasterConfigData& master, const std::vector<string>& files);

  // Non-zero when the source still is what these statistics describe: the
  // same master file, and for configuration files every file unchanged. A
  // database or configuration host source is never taken as current.
  int isUpToDate(const MasterConfigData& master) const;

  // The XDR form (doc/config-segment.md). encode gives new malloc memory the
  // caller frees; decode answers 0 on a truncated or damaged form.
  int encode(datum* out) const;
  int decode(const datum& in);
};

#endif  // MORV_LIB_CONFIG_MV_CONFIG_STATS_H
