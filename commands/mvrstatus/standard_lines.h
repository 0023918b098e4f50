// The standard machine table's lines (without -W and -T) and the machine
// summary's counts, made on a thread of their own while the reply is read:
// the reading thread makes each machine's record, as before, and hands the
// records over in batches; the other thread counts each into the summary,
// notes whether the records come in the listing's order, and makes its line
// at the columns' widths of the moment it started. At the end the lines are
// printed in the listing's order if the columns still have those widths
// (no wide count, a heading of the catalogue no wider), else the caller
// prints the records as before. The same bytes either way.
#ifndef MORV_COMMANDS_MVRSTATUS_STANDARD_LINES_H
#define MORV_COMMANDS_MVRSTATUS_STANDARD_LINES_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/mvrstatus/machine_listings.h"
#include "commands/mvrstatus/machine_records.h"

namespace mvrstatus {

class StandardLines {
 public:
  // With a 'cluster', the other thread first makes the machine summary's
  // rows of it (CreateMachStatusSummary, for a process that models no
  // machine) into '*summary', then counts each record into them, into the
  // arch/opsys rows and the machines the cluster does not list: all of
  // them are the other thread's until finish(). The columns' widths are
  // taken now.
  // A 'first' task, when given, is the other thread's very first (while the
  // request goes out and the first bytes are awaited).
  StandardLines(MvCluster* cluster, MACH_STATUS_SUMMARY*** summary, ARCH_OPSYS_SUMMARY*** arch_opsys,
                Vector<string>* non_admin, std::function<void()> first = {});
  ~StandardLines() { finish(); }
  StandardLines(const StandardLines&) = delete;
  StandardLines& operator=(const StandardLines&) = delete;

  // Starts the other thread; false, with nothing changed, when it cannot
  // be made.
  bool start();
  // The reading thread: the next record of the reply, which stays as it is
  // (and alive) until the lines are printed; sets its 'arrival'.
  void add(MACH_STATUS_SHORT* record);
  // Hands over what is left and waits until every record is done.
  void finish();

  // After finish(): whether a record's arch/opsys row could not be made.
  bool countFailed() const { return count_failed_; }
  // After finish(), once: puts the 'count' records added in the order the
  // listing's sort (Name_Comp, stable) gives them into 'records' and
  // returns true, when the other thread could merge them as they came (in
  // a few runs already in that order); false, with 'records' unchanged,
  // otherwise.
  bool sorted(MACH_STATUS_SHORT** records, int count);
  // After finish(): prints the lines of 'records' (every record added, in
  // the listing's order) with printLine if they were made at the widths
  // the columns have now; false, with nothing printed, otherwise.
  bool print(MACH_STATUS_SHORT* const* records, int count);

 private:
  static const size_t kBatch = 256;
  // The other thread is woken once this many batches wait, so that it
  // does not sleep and wake for each.
  static const size_t kWakeAt = 4;
  // Records in more runs than this are left to the listing's sort.
  static const int kMaxRuns = 16;
  // Room for a line with its newline.
  static const size_t kLineRoom = 1024;

  void run();
  void make(MACH_STATUS_SHORT* record);
  void closeRun();

  std::function<void()> first_;
  MvCluster* cluster_;
  MACH_STATUS_SUMMARY*** summary_;
  ARCH_OPSYS_SUMMARY*** arch_opsys_;
  Vector<string>* non_admin_;
  int widths_[kStandardColumns];
  int arrivals_ = 0;                        // the reading thread's
  std::vector<MACH_STATUS_SHORT*> current_;  // the reading thread's batch

  // The other thread's until finish(). The lines, each with its newline,
  // whole in pieces of about kPiece bytes (no piece is copied to grow).
  static const size_t kPiece = 64 << 10;
  std::vector<std::string> pieces_;
  std::vector<const char*> starts_;  // where each record's line starts, by arrival
  bool fits_ = true;           // every line was made
  bool count_failed_ = false;
  // The records of the runs before the current one, merged in the
  // listing's order; the merge of the first 'pos_' of them with the
  // current run so far, made as its records come (so that the end of the
  // reply leaves little to merge); the current run's last record.
  std::vector<MACH_STATUS_SHORT*> merged_, out_;
  size_t pos_ = 0;
  const MACH_STATUS_SHORT* last_ = nullptr;
  int runs_ = 1;
  bool ordered_ = true;  // false past kMaxRuns runs: not merged

  std::mutex mu_;  // guards what follows
  std::condition_variable ready_;
  std::vector<std::vector<MACH_STATUS_SHORT*>> queued_;
  bool done_ = false;
  bool waiting_ = false;  // the other thread waits for batches
  std::thread thread_;
};

}  // namespace mvrstatus

#endif  // MORV_COMMANDS_MVRSTATUS_STANDARD_LINES_H
