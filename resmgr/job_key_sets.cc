// Job key sets (job_key_sets.h).
#include "resmgr/job_key_sets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

// ---------------------------------------------------------------------------
// JobKeySet

int JobKeySet::routeFastPath(MvStream& s) {
  static const char where[] = "virtual int JobKeySet::routeFastPath(MvStream&)";
  if (!s.route(_name)) {
    dprintfx(D_ALWAYS | D_CATALOG, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(MV_VarJobKeySet_name), static_cast<long>(MV_VarJobKeySet_name), where);
    return 0;
  }
  dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "_name",
           static_cast<long>(MV_VarJobKeySet_name), where);
  // The same two route() calls serve saving and loading, so their order, name first and range
  // start second, is the layout of a set in the file. Swapping them would make existing files
  // unreadable. A failure at either item returns 0 at once, and on loading the name may by then
  // already be filled in.
  if (!s.route(_job_key_range_start)) {
    dprintfx(D_ALWAYS | D_CATALOG, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             specification_name(MV_VarJobKeySet_job_key_range_start),
             static_cast<long>(MV_VarJobKeySet_job_key_range_start), where);
    return 0;
  }
  dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "_job_key_range_start",
           static_cast<long>(MV_VarJobKeySet_job_key_range_start), where);
  return 1;
}

void printJobKeySets(ContextList<JobKeySet>& list) {
  ContextList<JobKeySet>::cursor_t c = nullptr;
  for (JobKeySet* k = list.next(c); k != nullptr; k = list.next(c))
    dprintfx(D_DAEMON, "JobKeySet <name=\"%s\", job_key_range_start=0x%x>\n", k->name().c_str(),
             static_cast<unsigned>(k->jobKeyRangeStart()));
}

// ---------------------------------------------------------------------------
// JobKeySetManager

namespace {

// The callback that doSaveJobKeySets() hands to the file. 'arg' must point to a
// ContextList<JobKeySet>, as the cast checks nothing. The version goes out before the list because
// doLoadJobKeySets() reads them in that order.
int writeKeySets(MvStream& s, void* arg) {
  ContextList<JobKeySet>& list = *static_cast<ContextList<JobKeySet>*>(arg);
  int version = MV_PROTOCOL_VERSION;
  if (!s.route(version)) {
    dprintfx(D_ALWAYS, "JobKeySetManager::doSaveJobKeySets() ERROR routing version\n");
    dprintfx(D_ALWAYS, "JobKeySetManager::doSaveJobKeySets() ERROR routing registrations\n");
    return 0;
  }
  if (!list.encodeFastPath(s)) {
    dprintfx(D_ALWAYS, "JobKeySetManager::doSaveJobKeySets() ERROR routing registrations\n");
    return 0;
  }
  return 1;
}

// Changes only the two settings and removes no members, which is why doLoadJobKeySets() can call
// it again on a list that has just been filled.
void makeEmptyList(ContextList<JobKeySet>& l) {
  l.notOwner();
  l.donotLocate();
}

}  // namespace

// The file is not opened here, so the spool directory and file name can still be set before the
// first load. Registering createNew() ties MV_JobKeySetType to a way of making empty sets, which
// decoding then fills through routeFastPath().
JobKeySetManager::JobKeySetManager()
    : _lock(1, 0, SEM_DEFAULT),
      _spool_directory("/tmp/spool"),
      _filename("keys"),
      _file("JobKeySetManager", "Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n") {
  makeEmptyList(_job_key_sets);
  context_factory().add_context_allocator(MV_JobKeySetType, &JobKeySet::createNew);
}

// destroyJobKeySets() is virtual, but in a destructor the call reaches this class's version and
// never one from a derived class.
JobKeySetManager::~JobKeySetManager() {
  closeFile();
  destroyJobKeySets();
}

void JobKeySetManager::addJobKeySet(JobKeySet* set) { _job_key_sets.insert_last(set); }

// After this the list no longer holds the earlier sets, so a pointer got from getJobKeySet() must
// not be relied on once the file has been read again.
void JobKeySetManager::replaceJobKeySets(ContextList<JobKeySet>& from) {
  destroyJobKeySets();
  _job_key_sets.transfer(from);
}

void JobKeySetManager::destroyJobKeySets() { _job_key_sets.clearList(); }

int JobKeySetManager::openFile() {
  return _file.openStarted(path(),
                           [this] {
                             // The sets must go before the save, because the save writes whatever
                             // _job_key_sets holds. Otherwise a newly made file would start with
                             // the sets left in memory.
                             destroyJobKeySets();
                             damaged = false;
                             return doSaveJobKeySets(_job_key_sets) != 0;
                           })
             ? 0
             : -1;
}

void JobKeySetManager::closeFile() { _file.close(); }

// Expects openFile() to have succeeded. A null stream gives 0, which reloadLocked() treats just
// like damage.
int JobKeySetManager::doLoadJobKeySets(ContextList<JobKeySet>& list) {
  MvStream* s = _file.stream();
  if (s == nullptr) return 0;
  s->decode();
  s->rewind();
  dprintfx(D_DAEMON, "Loading Job Key Sets.\n");
  int version = 0;
  if (!s->route(version)) {
    dprintfx(D_ALWAYS, "JobKeySetManager::doLoadJobKeySets() ERROR routing version\n");
    // A file that holds nothing is an empty registry, not a damaged one.
    return _file.size() == 0 ? 1 : 0;
  }
  // The result is tested only after the settings are reset, so a list cut short by damage also
  // leaves here not owning its members.
  int ok = list.decodeFastPath(*s);
  // The file's settings never make the list own its members: they are
  // shared by reference.
  makeEmptyList(list);
  if (!ok) {
    dprintfx(D_ALWAYS, "JobKeySetManager::doLoadJobKeySets() ERROR routing registrations\n");
    return 0;
  }
  return 1;
}

int JobKeySetManager::doSaveJobKeySets(ContextList<JobKeySet>& list) {
  dprintfx(D_DAEMON, "Saving Job Key Sets.\n");
  return _file.replace(&writeKeySets, &list);
}

// Call it only between openFile() and closeFile(). Decoding goes into a separate list, which then
// replaces the one in memory even when reading stopped early. The damage mark is set anew on each
// call, so one clean read clears it.
int JobKeySetManager::reloadLocked() {
  ContextList<JobKeySet> fresh;
  makeEmptyList(fresh);
  int ok = doLoadJobKeySets(fresh);
  replaceJobKeySets(fresh);
  damaged = !ok;
  if (damaged)
    dprintfx(D_ALWAYS,
             "JobKeySetManager: the job key file %s is damaged; it is left as it is and no new job key range "
             "is handed out until it reads cleanly.\n",
             path().c_str());
  return ok;
}

int JobKeySetManager::loadJobKeySets() {
  if (openFile() != 0) {
    dprintfx(D_ALWAYS, "loadJobKeySets() ERROR - Stream is not available.\n");
    return -1;
  }
  int ok = reloadLocked();
  printJobKeySets(_job_key_sets);
  closeFile();
  return ok ? 0 : -1;
}

// A name already in memory is answered without touching the file, even while the file is marked
// damaged. For any other name the file stays open and locked from the re-read through the choice
// to the save, and each way out after a successful open closes it.
JobKeySet* JobKeySetManager::getJobKeySet(const string& name) {
  ContextList<JobKeySet>::cursor_t c = nullptr;
  for (JobKeySet* k = _job_key_sets.next(c); k != nullptr; k = _job_key_sets.next(c)) {
    if (k->name() == name) {
      dprintfx(D_DAEMON, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n", k->name().c_str(),
               static_cast<unsigned>(k->jobKeyRangeStart()));
      return k;
    }
  }
  dprintfx(D_DAEMON, "getJobKeySet(): \"%s\" requests JobKeySet for the first time.\n", name.c_str());
  if (openFile() != 0) {
    dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Stream is not available.\n");
    return nullptr;
  }
  // The file is the authority: an alternate resource manager may have
  // handed out ranges since we last read it.
  if (!reloadLocked()) {
    closeFile();
    return nullptr;
  }
  // One flag per range number, indexed by start / kRangeSize. The last is 0x7FFF0000 / 0x10000 =
  // 32767, so there are 32768 flags, and number 0 is never chosen.
  std::vector<bool> used(static_cast<size_t>(kLastRangeStart / kRangeSize) + 1, false);
  c = nullptr;
  for (JobKeySet* k = _job_key_sets.next(c); k != nullptr; k = _job_key_sets.next(c)) {
    if (k->name() == name) {  // given meanwhile by an alternate resource manager
      closeFile();
      return k;
    }
    int start = k->jobKeyRangeStart();
    // A start of 0x30000 marks number 3. Zero, negative and unaligned starts mark nothing, and
    // even the largest int divides to 32767, so the index stays inside the vector.
    if (start > 0 && start % kRangeSize == 0) used[static_cast<size_t>(start / kRangeSize)] = true;
  }
  int chosen = 0;
  // Takes the lowest free number: with 1 and 3 marked, i stops at 2 and the start is 0x20000.
  // Counting range numbers keeps the product within an int, since 32767 * 0x10000 is 0x7FFF0000.
  for (int i = 1; i <= kLastRangeStart / kRangeSize; ++i) {
    if (!used[static_cast<size_t>(i)]) {
      chosen = i * kRangeSize;
      break;
    }
  }
  if (chosen == 0) {
    dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Ran out of free JobKeySets.\n");
    closeFile();
    return nullptr;
  }
  JobKeySet* set = new JobKeySet(name, chosen);
  dprintfx(D_DAEMON, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> assigned for the first time.\n",
           name.c_str(), static_cast<unsigned>(chosen));
  // The set joins the list before the save because the save writes the whole list. If the save
  // fails, the reload below takes it out again.
  addJobKeySet(set);
  if (!doSaveJobKeySets(_job_key_sets)) {
    // Not on disk: handing it out could give the range twice after a
    // restart, so the schedd gets no range this time.
    dprintfx(D_ALWAYS, "getJobKeySet() ERROR - the range 0x%x for \"%s\" could not be saved in %s.\n",
             static_cast<unsigned>(chosen), name.c_str(), path().c_str());
    reloadLocked();  // memory follows the file, which is unchanged
    closeFile();
    return nullptr;
  }
  closeFile();
  return set;
}
