// The whole-file registries of the resource manager's spool directory
// (doc/spool-files.md): open-and-lock, read, and replacement through a
// temporary file, shared by the job key sets and the scheduler
// registrations.
#ifndef MORV_RESMGR_SPOOL_REGISTRY_FILE_H
#define MORV_RESMGR_SPOOL_REGISTRY_FILE_H

#include <functional>

#include "lib/util/mvstring.h"

class MvStream;

// A whole-file registry in the spool directory, shared by the registries of
// the resource manager: open-and-lock, read through a record stream, and
// whole-file replacement through a temporary file. The log lines name the
// owning class ("JobKeySetManager::openFile() LOCK: ..."). Not thread-safe:
// its owner serialises it.
class SpoolRegistryFile {
 public:
  // 'owner' prefixes the lock log lines; 'new_file_message' is logged when
  // the file had to be created.
  SpoolRegistryFile(const char* owner, const char* new_file_message);
  ~SpoolRegistryFile() { close(); }
  SpoolRegistryFile(const SpoolRegistryFile&) = delete;
  SpoolRegistryFile& operator=(const SpoolRegistryFile&) = delete;

  // Opens 'path' for reading and writing, creating it (mode 0660) when it
  // is missing, and takes the whole-file write lock without waiting, up to
  // 5 attempts 1 second apart. A lock won on a file that another process
  // has meanwhile replaced is given back and taken on the new file. Returns
  // 1 with the file open and locked; 0 (logged) when it cannot be opened or
  // locked. Already open: returns 1 at once.
  int open(const string& path);
  // open(), and when the file had to be created, 'start_empty' writes the
  // empty registry (through replace()); the file that write put in place is
  // then opened and locked in its turn, so that no other process works on
  // it meanwhile. 1 with the file open and locked; 0 when it cannot be
  // opened or locked or 'start_empty' fails (the file is then closed).
  // Already open: returns 1 at once.
  int openStarted(const string& path, const std::function<bool()>& start_empty);
  // Releases the lock and closes the file. Safe when not open.
  void close();
  bool isOpen() const { return fd >= 0; }
  // True when open() had to create the file.
  bool created() const { return was_created; }
  // A decoding record stream over the locked file, at its first record;
  // null when not open.
  MvStream* stream() { return in; }
  // Size of the locked file in bytes; -1 when not open.
  long size() const;

  // Writes 'path' anew: the body that 'write' routes on an encoding file
  // stream, ended as one record, into "<path>.tmp", fsync, rename over
  // 'path', fsync of the directory. 1 on success; 0 (logged, the old file
  // untouched, the temporary file removed) on any failure. The caller
  // holds the lock (open() succeeded).
  typedef int (*BodyWriter)(MvStream& s, void* arg);
  int replace(BodyWriter write, void* arg);

  // Seconds between lock attempts; tests shorten it.
  static int lock_retry_seconds;

 private:
  const char* owner;
  const char* new_file_message;
  string file_path;
  int fd = -1;
  bool was_created = false;
  MvStream* in = nullptr;
};

#endif  // MORV_RESMGR_SPOOL_REGISTRY_FILE_H
