// The standard machine table's lines and the summary's counts, made while
// the reply is read.
#include "commands/mvrstatus/standard_lines.h"

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <system_error>
#include <utility>

#include "commands/mvrstatus/status_common.h"
#include "commands/mvrstatus/status_main.h"

namespace mvrstatus {

StandardLines::StandardLines(MvCluster* cluster, MACH_STATUS_SUMMARY*** summary, ARCH_OPSYS_SUMMARY*** arch_opsys,
                             Vector<string>* non_admin, std::function<void()> first)
    : first_(std::move(first)),
      cluster_(cluster), summary_(summary), arch_opsys_(arch_opsys), non_admin_(non_admin) {
  StandardWidths(widths_);
  current_.reserve(kBatch);
}

// On false no thread exists, and finish() then returns at once because there is nothing to join.
bool StandardLines::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Records are handed over in batches, so the lock is taken once per kBatch records. The arrival
// number later ties a record to its line in starts_.
void StandardLines::add(MACH_STATUS_SHORT* record) {
  record->arrival = arrivals_++;
  current_.push_back(record);
  if (current_.size() < kBatch) return;
  bool wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    queued_.push_back(std::move(current_));
    wake = waiting_ && queued_.size() >= kWakeAt;
  }
  if (wake) ready_.notify_one();
  // A moved-from vector has unspecified contents; clear() makes it surely empty before reuse.
  current_.clear();
  current_.reserve(kBatch);
}

// Flushes the last, partly filled batch. Once join() returns, the worker's results can be read
// without the lock.
void StandardLines::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!current_.empty()) queued_.push_back(std::move(current_));
    done_ = true;
  }
  current_.clear();
  ready_.notify_one();
  thread_.join();
}

void StandardLines::run() {
  if (first_) first_();
  if (cluster_ != nullptr) *summary_ = CreateMachStatusSummary(cluster_, false);
  std::vector<std::vector<MACH_STATUS_SHORT*>> batches;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      waiting_ = true;
      ready_.wait(l, [this] { return queued_.size() >= kWakeAt || done_; });
      waiting_ = false;
      // Reached with an empty queue only after done_ is set; batches still queued at that point
      // are taken first, and the next round ends the loop.
      if (queued_.empty()) break;
      // Takes the whole queue at once so that the lines are made without holding the lock.
      batches.swap(queued_);
    }
    for (std::vector<MACH_STATUS_SHORT*>& b : batches) {
      for (MACH_STATUS_SHORT* r : b) make(r);
    }
    batches.clear();
  }
  if (ordered_) closeRun();
}

namespace {

bool before(const MACH_STATUS_SHORT* a, const MACH_STATUS_SHORT* b) { return Name_Comp(&a, &b) < 0; }

}  // namespace

void StandardLines::make(MACH_STATUS_SHORT* r) {
  if (summary_ != nullptr) {
    UpdateMachStatusSummary(r, *summary_, *non_admin_);
    if (AppendToArchOpsysSummary(r, arch_opsys_) != 0) count_failed_ = true;
  }
  // A record that sorts before its predecessor ends an ascending run. For b, d, a, c the first run
  // b, d moves to merged_; a goes out first, then b ahead of c, and the last closeRun() appends d.
  if (ordered_ && last_ != nullptr && before(r, last_)) {
    if (++runs_ > kMaxRuns) {
      // With too many runs the merging is given up and its memory released, but lines are still
      // made; sorted() then returns false.
      ordered_ = false;
      std::vector<MACH_STATUS_SHORT*>().swap(merged_);
      std::vector<MACH_STATUS_SHORT*>().swap(out_);
    } else {
      closeRun();
    }
  }
  if (ordered_) {
    // Stable: of records the sort finds equal, the earlier run's go first.
    while (pos_ < merged_.size() && !before(r, merged_[pos_])) out_.push_back(merged_[pos_++]);
    out_.push_back(r);
    last_ = r;
  }
  if (!fits_) return;
  char line[kLineRoom];
  char* end = StandardLine(r, widths_, line, sizeof line - 1);
  if (end == nullptr) {
    fits_ = false;
    return;
  }
  *end++ = '\n';
  const size_t n = static_cast<size_t>(end - line);
  if (pieces_.empty() || pieces_.back().size() + n > pieces_.back().capacity()) {
    pieces_.emplace_back();
    pieces_.back().reserve(n > kPiece ? n : kPiece);
  }
  std::string& piece = pieces_.back();
  starts_.push_back(piece.data() + piece.size());  // the piece never grows past its room
  piece.append(line, n);
}

void StandardLines::closeRun() {
  out_.insert(out_.end(), merged_.begin() + static_cast<std::ptrdiff_t>(pos_), merged_.end());
  merged_.swap(out_);
  out_.clear();
  pos_ = 0;
  last_ = nullptr;
}

// Works once: success empties merged_ and clears ordered_, so a second call returns false.
bool StandardLines::sorted(MACH_STATUS_SHORT** records, int count) {
  if (!ordered_ || count < 0 || static_cast<size_t>(count) != merged_.size()) return false;
  std::copy(merged_.begin(), merged_.end(), records);
  // Given back before the lines are printed, when the listing holds most.
  std::vector<MACH_STATUS_SHORT*>().swap(merged_);
  std::vector<MACH_STATUS_SHORT*>().swap(out_);
  ordered_ = false;
  return true;
}

// Every check comes before the first output, so false means nothing was printed. Widths are
// compared because the lines were laid out with those read in the constructor.
bool StandardLines::print(MACH_STATUS_SHORT* const* records, int count) {
  int now[kStandardColumns];
  StandardWidths(now);
  for (int i = 0; i < kStandardColumns; i++) {
    if (now[i] != widths_[i]) return false;
  }
  if (!fits_ || count < 0 || static_cast<size_t>(count) != starts_.size()) return false;
  bool as_made = true;
  for (int i = 0; i < count; i++) {
    if (records[i]->arrival < 0 || records[i]->arrival >= count) return false;
    as_made = as_made && records[i]->arrival == i;
  }
  if (as_made) {
    for (const std::string& piece : pieces_) printLines(piece.data(), piece.size());
    return true;
  }
  for (int i = 0; i < count; i++) {
    // Records in another order pick their line by arrival number; its length runs up to the
    // newline that make() added.
    const char* line = starts_[static_cast<size_t>(records[i]->arrival)];
    printLine(line, static_cast<size_t>(static_cast<const char*>(memchr(line, '\n', kLineRoom)) - line));
  }
  return true;
}

}  // namespace mvrstatus
