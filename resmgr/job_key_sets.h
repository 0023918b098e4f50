// Job key sets: the range of job keys each schedd numbers its jobs from, one
// range of 0x10000 keys per schedd name, kept in the file "keys" of the
// resource manager's spool directory so that a schedd gets back the same
// range after a restart of either side, and alternate resource managers
// sharing the spool directory hand out the same ranges.
//
// The file (doc/spool-files.md) is one XDR record: the version 234, then the
// fast path of the list of sets. It is rewritten whole: a temporary file
// beside it, fsync, rename, all under the whole-file fcntl write lock of
// "keys", so a crash leaves the old or the new file and never a torn one.
// A range is handed out only once it is on disk, and the file is re-read
// under its lock before a new range is chosen, so no range is ever handed
// out twice, across restarts and alternate resource managers alike. A
// damaged file is reported with its path and left as it is; until it loads
// cleanly no new range is handed out.
//
// Thread-safety: the manager is serialised by its lock (lock(), traced
// "job_key_set_manager" or "job_keys"), which callers take for write
// around every operation.
#ifndef MORV_RESMGR_JOB_KEY_SETS_H
#define MORV_RESMGR_JOB_KEY_SETS_H

#include "lib/sdo/context.h"
#include "lib/sdo/context_list.h"
#include "lib/thread/sync_event.h"
#include "lib/util/mvstring.h"
#include "resmgr/spool_registry_file.h"

class MvStream;

// Data items of a job key set.
#define MV_JKS_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_JKS_ITEM(MV_VarJobKeySet_name, 150001);
MV_JKS_ITEM(MV_VarJobKeySet_job_key_range_start, 150002);
#undef MV_JKS_ITEM

// The key range of one schedd: its name and the first key of its range.
// Routed only by its fast path (name, range start).
class JobKeySet : public Context {
 public:
  JobKeySet() {}
  JobKeySet(const string& name, int start) : _name(name), _job_key_range_start(start) {}
  ~JobKeySet() override {}

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_JobKeySetType; }
  const char* type_name() const override { return "JobKeySet"; }
  static Context* createNew() { return new JobKeySet(); }

  const string& name() const { return _name; }
  void name(const string& v) { _name = v; }
  int jobKeyRangeStart() const { return _job_key_range_start; }
  void jobKeyRangeStart(int v) { _job_key_range_start = v; }

  // No element form: a key set travels by its fast path only.
  int encode(MvStream&) override { return 0; }
  int routeFastPath(MvStream& s) override;
  // A new integer element holding 0; every key matches no set, so a list
  // read from the file appends every set it holds.
  Element* key() { return Element::allocate_int(0); }
  int matches(Element*) { return 0; }
  int enableRoute() { return 1; }

 private:
  string _name;
  int _job_key_range_start = 0;
};

// Logs one line per set at D_DAEMON.
void printJobKeySets(ContextList<JobKeySet>& list);

class JobKeySetManager {
 public:
  // Range starts are multiples of kRangeSize from kRangeSize up to
  // kLastRangeStart (0 is never used).
  enum : int { kRangeSize = 0x10000, kLastRangeStart = 0x7FFF0000 };

  JobKeySetManager();
  virtual ~JobKeySetManager();
  JobKeySetManager(const JobKeySetManager&) = delete;
  JobKeySetManager& operator=(const JobKeySetManager&) = delete;

  Semaphore& lock() { return _lock; }
  const string& spoolDirectory() const { return _spool_directory; }
  void spoolDirectory(const string& d) { _spool_directory = d; }
  const string& filename() const { return _filename; }
  void filename(const string& f) { _filename = f; }
  string path() const { return _spool_directory + "/" + _filename; }

  // The schedd's set, made and saved on its first request. Null when no
  // set can be given: the file cannot be opened, locked, read cleanly or
  // written, or every range is taken. The set stays the manager's.
  virtual JobKeySet* getJobKeySet(const string& name);
  // Appends 'set' (taking a reference); does not touch the file.
  virtual void addJobKeySet(JobKeySet* set);
  // The sets become those of 'from', which is left empty.
  virtual void replaceJobKeySets(ContextList<JobKeySet>& from);
  // Empties the sets.
  virtual void destroyJobKeySets();

  // Replaces the sets in memory by the file's. 0 when the file was read
  // whole; -1 when it could not be opened or locked (sets unchanged) or is
  // damaged (logged with its path at D_ALWAYS; the sets read before the
  // damage replace the sets in memory, and no new range is handed out
  // until a later load succeeds).
  int loadJobKeySets();
  // True while the last read of the file found it damaged.
  bool fileDamaged() const { return damaged; }

  ContextList<JobKeySet>& jobKeySets() { return _job_key_sets; }

 protected:
  // 0 with the file open and locked (a new file is written with no sets),
  // -1 when not available.
  int openFile();
  void closeFile();
  // 1 when the file was read whole (an empty file reads as no sets), 0
  // when reading stopped at damage; the sets read stay in 'list'.
  int doLoadJobKeySets(ContextList<JobKeySet>& list);
  // 1 when 'list' is on disk, 0 on failure (the old file stays).
  int doSaveJobKeySets(ContextList<JobKeySet>& list);

 private:
  // Reads the locked file into the manager; the result of doLoadJobKeySets.
  int reloadLocked();

  Semaphore _lock;
  string _spool_directory;
  string _filename;
  SpoolRegistryFile _file;
  ContextList<JobKeySet> _job_key_sets;
  bool damaged = false;
};

#endif  // MORV_RESMGR_JOB_KEY_SETS_H
