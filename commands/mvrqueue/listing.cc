// The standard table, the user-chosen columns (-f) and the raw fields (-r)
// of the job steps, the listing driver that walks the record trees and the
// count line, and the text operations that the long listing shares.
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/cmdutil_platform.h"
#include "commands/mvrqueue/mvrqueue.h"
#include "lib/util/decimal.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "lib/util/run_merge.h"
#include "lib/util/simple_vector.h"

namespace mvrqueue {

namespace {

// Counters of one listing.
int TotalJobSteps, WaitingJobSteps, PendingJobSteps, RunningJobSteps, HeldJobSteps, PreemptedJobSteps;

char status_area[64];
char id_area[1024];
char date_area[32];
char trunc_area[4096];

// The catalogue text of a heading or separator, 'dflt' without one.
const char* catText(int set, int number, const char* dflt) {
  Printer* p = Printer::getDefPrinter();
  return p != nullptr ? p->msgText(set, number, dflt) : dflt;
}

// While set, the lines printLine is given are kept here instead, to be
// printed later in the same order (the headings of a listing taken job by
// job, which come before its rows).
std::vector<std::string>* held_lines = nullptr;

void printLine(const string& line) {
  if (held_lines != nullptr) {
    held_lines->emplace_back(line.c_str() != nullptr ? line.c_str() : "");
    return;
  }
  dprintfx(D_ALWAYS | D_CATALOG, 17, 6, "%1$s\n", line.c_str());
}

// Appends 'cell' to 'line', with one blank between cells.
void addCell(string& line, int& cells, const string& cell) {
  if (cells++ > 0) line += " ";
  line += cell;
}

const char* nz(const char* s) { return s != nullptr ? s : ""; }

// The column of a -f or -r category code, or -1 when it has none.
int columnOf(int code) {
  switch (code) {
    case QRY_JOB_NAME: return DSP_CAT_JOB_NAME;
    case QRY_STEP_NAME: return DSP_CAT_STEP_NAME;
    case QRY_STEP_ID: return DSP_CAT_STEP_ID;
    case QRY_OWNER: return DSP_CAT_OWNER;
    case QRY_STATUS: return DSP_CAT_STATUS;
    case QRY_QUEUE_DATE: return DSP_CAT_QUEUE_DATE;
    case QRY_DISPATCH_DATE: return DSP_CAT_DISPATCH_DATE;
    case QRY_COMPLETION_DATE: return DSP_CAT_COMPLETION_DATE;
    case QRY_HOLD_DATE: return DSP_CAT_HOLD_DATE;
    case QRY_COMPLETION_CODE: return DSP_CAT_COMPLETION_CODE;
    case QRY_VIRT_IM_SIZE: return DSP_CAT_VIRT_IM_SIZE;
    case QRY_JOB_TYPE: return DSP_CAT_JOB_TYPE;
    case QRY_NUM_HOSTS_ALLOC: return DSP_CAT_NUM_HOSTS_ALLOC;
    case QRY_NUM_USER_WIN_ALLOC: return DSP_CAT_NUM_USER_WIN_ALLOC;
    case QRY_CLASS: return DSP_CAT_CLASS;
    case QRY_MV_GROUP: return DSP_CAT_MV_GROUP;
    case QRY_UNIX_GROUP: return DSP_CAT_UNIX_GROUP;
    case QRY_ACCT_NUM: return DSP_CAT_ACCT_NUM;
    case QRY_HOST_NAME: return DSP_CAT_HOST_NAME;
    default: return -1;
  }
}

bool isEndedState(int s) {
  return s == StepStates::STATE_COMPLETED || s == StepStates::STATE_REJECTED ||
         s == StepStates::STATE_REMOVED || s == StepStates::STATE_CANCELED || s == StepStates::STATE_NOTRUN ||
         s == StepStates::STATE_TERMINATED;
}

bool hasCompletionCode(int s) {
  return s == StepStates::STATE_COMPLETED || s == StepStates::STATE_REMOVED ||
         s == StepStates::STATE_CANCELED || s == StepStates::STATE_TERMINATED;
}

const char* firstMachineName(MVQ_STEP* step) {
  if (step->machine == nullptr || step->machine_count < 1 || step->machine[0] == nullptr) return nullptr;
  const char* n = step->machine[0]->name;
  return n != nullptr && *n != '\0' ? n : nullptr;
}

const string& psidOf(MVQ_STEP* step) {
  static const string empty;
  return step->psid != nullptr ? *step->psid : empty;
}

// Counts one step by its state; false when the state cannot be shown.
bool countStep(MVQ_STEP* step) {
  int s = step->status;
  if (s < 0 || s > StepStates::STATE_RESUME_PENDING) return false;
  switch (s) {
    case StepStates::STATE_IDLE:
    case StepStates::STATE_UNEXPANDED:
      TotalJobSteps++;
      if (step->flags & (MVQS_USER_HOLD | MVQS_SYSTEM_HOLD)) HeldJobSteps++;
      else WaitingJobSteps++;
      break;
    case StepStates::STATE_PENDING:
    case StepStates::STATE_STARTING:
    case StepStates::STATE_PREEMPT_PENDING:
    case StepStates::STATE_RESUME_PENDING:
      TotalJobSteps++;
      PendingJobSteps++;
      break;
    case StepStates::STATE_RUNNING:
      TotalJobSteps++;
      RunningJobSteps++;
      break;
    case StepStates::STATE_HOLD:
    case StepStates::STATE_DEFERRED:
    case StepStates::STATE_NOTQUEUED:
      TotalJobSteps++;
      HeldJobSteps++;
      break;
    case StepStates::STATE_PREEMPTED:
      TotalJobSteps++;
      PreemptedJobSteps++;
      break;
    default:
      break;
  }
  return true;
}

void checkPasswdEntry() {
  uid_t uid = getuid();
  std::vector<char> buf(1024);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  while (rc == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
    rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  }
  if (rc != 0 || found == nullptr) {
    dprintfx(D_ALWAYS | D_CATALOG, 2, 79, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
             static_cast<int>(uid));
    exit(1);
  }
}

}  // namespace

// ---------------------------------------------------------- small texts

int StateWeight(int s) {
  static const int weights[20] = {12, 13, 14, 15, 6, 6, 3, 6, 1, 6, 2, 6, 6, 6, 6, 11, 6, 10, 6, 9};
  return s >= 0 && s < 20 ? weights[s] : 6;
}

const char* GetStepStatus(int status, int flags, int dispType, int* job_is_running, int* job_is_idle,
                          const string& psid) {
  bool lng = dispType == 1;
  int running = status == StepStates::STATE_PENDING || status == StepStates::STATE_STARTING ||
                status == StepStates::STATE_RUNNING;
  int idle = status == StepStates::STATE_IDLE || status == StepStates::STATE_UNEXPANDED;
  if (job_is_running != nullptr) *job_is_running = running;
  if (job_is_idle != nullptr) *job_is_idle = idle;

  const char* text = nullptr;
  switch (status) {
    case StepStates::STATE_IDLE:
    case StepStates::STATE_UNEXPANDED:
    case StepStates::STATE_HOLD: {
      bool user = (flags & MVQS_USER_HOLD) != 0;
      bool move = (flags & MVQS_MOVE_JOB_HOLD) != 0;
      bool sys = (flags & MVQS_SYSTEM_HOLD) != 0 || move;
      if (user && sys) text = lng ? (move ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
      else if (user) text = lng ? "User Hold" : "H";
      else if (sys) text = lng ? (move ? "System Hold (MoveJob)" : "System Hold") : "S";
      else if (status == StepStates::STATE_HOLD)
        text = lng ? "Hold" : "H";
      else text = lng ? "Idle" : "I";
      break;
    }
    case StepStates::STATE_PENDING:
      text = lng ? "Pending" : "P";
      break;
    case StepStates::STATE_STARTING:
      text = lng ? "Starting" : "ST";
      break;
    case StepStates::STATE_RUNNING:
      if (flags & MVQS_CHECKPOINTING) text = lng ? "Checkpointing" : "CK";
      else text = lng ? "Running" : "R";
      break;
    case StepStates::STATE_COMPLETE_PENDING:
      text = lng ? "Complete Pending" : "CP";
      break;
    case StepStates::STATE_REJECT_PENDING:
      text = lng ? "Reject Pending" : "XP";
      break;
    case StepStates::STATE_REMOVE_PENDING:
      text = lng ? "Remove Pending" : "RP";
      break;
    case StepStates::STATE_VACATE_PENDING:
      text = lng ? "Vacate Pending" : "VP";
      break;
    case StepStates::STATE_COMPLETED:
      text = lng ? "Completed" : "C";
      break;
    case StepStates::STATE_REJECTED:
      text = lng ? "Rejected" : "X";
      break;
    case StepStates::STATE_REMOVED:
      text = lng ? "Removed" : "RM";
      break;
    case StepStates::STATE_VACATED:
      text = lng ? "Vacated" : "V";
      break;
    case StepStates::STATE_CANCELED:
      text = lng ? "Canceled" : "CA";
      break;
    case StepStates::STATE_NOTRUN:
      text = lng ? "Not Run" : "NR";
      break;
    case StepStates::STATE_TERMINATED:
      text = lng ? "Terminated" : "TX";
      break;
    case StepStates::STATE_SUBMISSION_ERR:
      text = lng ? "Submission Error" : "SX";
      break;
    case StepStates::STATE_DEFERRED:
      text = lng ? "Deferred" : "D";
      break;
    case StepStates::STATE_NOTQUEUED:
      text = lng ? "Not Queued" : "NQ";
      break;
    case StepStates::STATE_PREEMPTED:
      if (!lng) {
        text = "E";
      } else if (psid.length() > 0) {
        // The preemption text is cut so that the closing parenthesis
        // still fits the area.
        const char* head = "Preempted (system-initiated-";
        int room = static_cast<int>(sizeof status_area) - static_cast<int>(strlen(head)) - 2;
        snprintf(status_area, sizeof status_area, "%s%.*s)", head, room, psid.c_str());
        return status_area;
      } else {
        text = "Preempted (user-initiated)";
      }
      break;
    case StepStates::STATE_PREEMPT_PENDING:
      if (lng) text = psid.length() > 0 ? "Preempt Pending (system-initiated)" : "Preempt Pending (user-initiated)";
      else text = "EP";
      break;
    case StepStates::STATE_RESUME_PENDING:
      text = lng ? "Resume Pending" : "MP";
      break;
    default: text = lng ? "Unknown" : "?"; break;
  }
  // Every text above fits the area.
  size_t n = strlen(text);
  if (n > sizeof status_area - 1) n = sizeof status_area - 1;
  memcpy(status_area, text, n);
  status_area[n] = '\0';
  return status_area;
}

string trim_domain(const char* host) {
  string h(host != nullptr ? host : "");
  // A numeric address keeps its dots.
  bool numeric = h.length() > 0;
  for (int i = 0; i < h.length() && numeric; i++) {
    char c = h[i];
    if (!((c >= '0' && c <= '9') || c == '.')) numeric = false;
  }
  if (!numeric) h.strtrunc('.');
  return h;
}

namespace {

// Appends the first 'n' characters of 'text' to the id area at 'at', up
// to its last character.
size_t putId(size_t at, const char* text, size_t n) {
  size_t room = sizeof id_area - 1 - at;
  if (n > room) n = room;
  memcpy(id_area + at, text, n);
  return at + n;
}

int clampCut(int keep, int length) { return keep < 0 ? 0 : keep > length ? length : keep; }

}  // namespace

// "host.cluster.proc@schedd", the host without its domain (a numeric
// address whole); without -W, cut to 'name_len' with "-" marks: both parts
// when both are long, else the longer one.
const char* CreateIdString(MVQ_STEP* step, int name_len, int job_len, int step_len) {
  const char* host = step->id.from_host != nullptr ? step->id.from_host : "";
  int host_len = static_cast<int>(strlen(host));
  bool numeric = host_len > 0;
  for (int i = 0; i < host_len && numeric; i++) {
    char c = host[i];
    if (!((c >= '0' && c <= '9') || c == '.')) numeric = false;
  }
  if (!numeric) {
    const char* dot = static_cast<const char*>(memchr(host, '.', static_cast<size_t>(host_len)));
    if (dot != nullptr) host_len = static_cast<int>(dot - host);
  }
  char tail[1024];
  const char* schedd = step->p_job != nullptr ? nz(step->p_job->schedd_host) : "";
  // "%d.%d@%s", cut to the buffer as snprintf cuts it.
  char* p = putDecimal(tail, step->id.cluster);
  *p++ = '.';
  p = putDecimal(p, step->id.proc);
  *p++ = '@';
  size_t room = sizeof tail - 1 - static_cast<size_t>(p - tail);
  size_t len = strlen(schedd);
  if (len > room) len = room;
  memcpy(p, schedd, len);
  int tail_len = static_cast<int>(p + len - tail);
  int host_keep = host_len, tail_keep = tail_len;
  bool host_cut = false, tail_cut = false;
  if (!W_option && host_len + tail_len > name_len - 1) {
    if (host_len > job_len && tail_len > step_len) {
      host_keep = clampCut(job_len - 1, host_len);
      tail_keep = clampCut(step_len - 1, tail_len);
      host_cut = tail_cut = true;
    } else if (tail_len <= step_len) {
      host_keep = clampCut(name_len - 2 - tail_len, host_len);
      host_cut = true;
    } else {
      tail_keep = clampCut(name_len - 2 - host_len, tail_len);
      tail_cut = true;
    }
  }
  size_t at = putId(0, host, static_cast<size_t>(host_keep));
  if (host_cut) at = putId(at, "-", 1);
  at = putId(at, ".", 1);
  at = putId(at, tail, static_cast<size_t>(tail_keep));
  if (tail_cut) at = putId(at, "-", 1);
  id_area[at] = '\0';
  return id_area;
}

const char* CreateTimeString(time_t* t, int format) {
  struct tm tmv;
  memset(&tmv, 0, sizeof tmv);
  if (t != nullptr) localtime_r(t, &tmv);
  char buf[128];
  if (format == 0) {
    snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
  } else {
    snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_year + 1900,
             tmv.tm_hour, tmv.tm_min);
  }
  size_t n = strlen(buf);
  if (n > sizeof date_area - 1) n = sizeof date_area - 1;
  memcpy(date_area, buf, n);
  date_area[n] = '\0';
  return date_area;
}

const char* trunc_string(const char* text, int max_length) {
  if (text == nullptr) return nullptr;
  if (static_cast<long>(strlen(text)) < max_length) return text;
  int n = max_length;
  if (n > static_cast<int>(sizeof trunc_area) - 1) n = sizeof trunc_area - 1;
  if (n < 0) n = 0;
  memcpy(trunc_area, text, n);
  trunc_area[n] = '\0';
  return trunc_area;
}

int z_imax(int value, int limit) {
  if (value < 0) return -1;
  return value < limit ? value : limit;
}

void NewLine() { dprintfx(D_ALWAYS | D_CATALOG, 17, 6, "%1$s\n", ""); }

int Comp_QS_Lines(const void* a, const void* b) {
  const MVQ_STATUS_LINE* x = *static_cast<MVQ_STATUS_LINE* const*>(a);
  const MVQ_STATUS_LINE* y = *static_cast<MVQ_STATUS_LINE* const*>(b);
  if (x->sort_key1 > y->sort_key1) return -1;
  if (x->sort_key1 < y->sort_key1) return 1;
  if (x->sort_key2 < y->sort_key2) return -1;
  if (x->sort_key2 > y->sort_key2) return 1;
  return 0;
}

// ------------------------------------------------------ standard table

namespace {

// The row of the standard table made in one buffer: each value padded on
// the right to its column's width (and cut to a positive width), the
// columns joined by one space, the bytes print_with_width and addCell
// give. Null when a cell would not be made that simple way.
char* standardRow(const char* const values[6]) {
  char row[1024];
  char* p = row;
  char* const end = row + sizeof row - 1;
  for (int c = 0; c < 6; c++) {
    if (c > 0) {
      if (p == end) return nullptr;
      *p++ = ' ';
    }
    p = put_with_width(p, static_cast<size_t>(end - p), dispRecs[DSP_STD_STEP_ID + c].width, values[c], LEFT_ADJUSTED);
    if (p == nullptr) return nullptr;
  }
  size_t n = static_cast<size_t>(p - row);
  char* out = static_cast<char*>(row_calloc(1, n + 1));
  memcpy(out, row, n);
  out[n] = '\0';
  return out;
}

}  // namespace

void DisplayStepStandard(int showType, MVQ_STEP* step, int /*minor_opt*/) {
  string line;
  int cells = 0;
  string cell;
  if (showType == SHOW_HEADER) {
    for (int c = DSP_STD_STEP_ID; c <= DSP_STD_HOST_NAME; c++) {
      DISPLAY_RECORD* r = &dispRecs[c];
      const char* title = catText(r->title_set_number, r->title_msg_number, r->title);
      resize_disp_rec(r, title);
      print_with_width(cell, r, title, LEFT_ADJUSTED);
      addCell(line, cells, cell);
    }
    printLine(line);
    return;
  }
  if (showType == SHOW_SEPARATOR) {
    const char* sep = catText(14, 775, "-");
    for (int c = DSP_STD_STEP_ID; c <= DSP_STD_HOST_NAME; c++) {
      print_separator(cell, &dispRecs[c], sep);
      addCell(line, cells, cell);
    }
    printLine(line);
    return;
  }
  if (step == nullptr || step->p_job == nullptr) return;
  MVQ_JOB* job = step->p_job;
  int running = 0, idle = 0;
  // The status and the id are the areas of their makers, used before
  // either is made again.
  const char* status = GetStepStatus(step->status, step->flags, 2, &running, &idle, psidOf(step));

  // "%2d/%-2d %02d:%02d" of the local queue date; the steps of a job, and
  // the jobs of one minute, share it.
  static time_t last_q = 0;
  static char last_submitted[64] = "";
  time_t q = job->q_date;
  if (last_submitted[0] == '\0' || q != last_q) {
    struct tm tmv;
    localtime_r(&q, &tmv);
    snprintf(last_submitted, sizeof last_submitted, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
             tmv.tm_min);
    last_q = q;
  }
  const char* submitted = last_submitted;

  string running_on;
  bool scale_across = step->cluster_option != nullptr && strcasecmp(step->cluster_option, "scale_across") == 0;
  if (!scale_across) {
    const char* m = firstMachineName(step);
    if (m != nullptr && running) running_on = trim_domain(m);
  } else if (running) {
    running_on = "scale_across";
  }
  const char* id = CreateIdString(step, 24, 18, 10);

  if (showType == SHOW_SIZING) {
    resize_disp_rec(&dispRecs[DSP_STD_STEP_ID], id);
    resize_disp_rec(&dispRecs[DSP_STD_OWNER], job->uname);
    resize_disp_rec(&dispRecs[DSP_STD_CLASS], step->jobclass);
    return;
  }
  if (showType != SHOW_INFO) return;
  const char* values[6] = {id, nz(job->uname), submitted, status, nz(step->jobclass), running_on.c_str()};
  MVQ_STATUS_LINE* row = static_cast<MVQ_STATUS_LINE*>(row_calloc(1, sizeof(MVQ_STATUS_LINE)));
  row->sort_key1 = StateWeight(step->status);
  row->sort_key2 = job->q_date;
  row->status_line = standardRow(values);
  if (row->status_line == nullptr) {
    for (int c = 0; c < 6; c++) {
      print_with_width(cell, &dispRecs[DSP_STD_STEP_ID + c], values[c], LEFT_ADJUSTED);
      addCell(line, cells, cell);
    }
    row->status_line = row_strdup(line.c_str() != nullptr ? line.c_str() : "");
  }
  query_status_lines[query_status_lines.size()] = row;
  heldRowOrder().add(row);
}

namespace {
const size_t kPieceBytes = 64 * 1024;
}  // namespace

// The held rows grouped by their first sort key as they are made, each
// group in the order made. At the end each group is sorted by its second
// key as runs: the stretches whose queue dates never fall (a listing has
// one for each job manager, its jobs in queue order) are merged pairwise
// until one is left, the first run's row first among equal keys. That is
// the order a stable sort of every row gives (the groups from the highest
// first key down) at a pass or two over the rows' keys instead of a sort.
void HeldRowOrder::add(MVQ_STATUS_LINE* row) {
  ++added_;
  if (row->sort_key1 < 0 || row->sort_key1 >= kGroups) {
    usable_ = false;
    return;
  }
  groups_[row->sort_key1].push_back(Held{row->sort_key2, row});
}

void HeldRowOrder::sortRuns(std::vector<Held>& v) {
  mergeAscendingRuns(v, [](const Held& x, const Held& y) { return x.key2 < y.key2; });
}

bool HeldRowOrder::order(MVQ_STATUS_LINE** out, size_t n) {
  if (!usable_ || added_ != n) return false;
  size_t at = 0;
  for (int k = kGroups - 1; k >= 0; --k) {
    sortRuns(groups_[k]);
    for (const Held& h : groups_[k]) out[at++] = h.row;
  }
  return at == n;
}

void HeldRowOrder::clear() {
  for (std::vector<Held>& g : groups_) std::vector<Held>().swap(g);
  added_ = 0;
  usable_ = true;
}

HeldRowOrder& heldRowOrder() {
  static HeldRowOrder order;
  return order;
}

void DisplayQueryStatusLines() {
  int n = query_status_lines.size();
  if (n <= 0) return;
  // The order of Comp_QS_Lines, keeping rows of equal keys in the order
  // they were made (the C library's sort of this many rows is a stable
  // merge sort): the groups the rows were held in, or else a stable sort.
  MVQ_STATUS_LINE** rows = static_cast<MVQ_STATUS_LINE**>(mvq_calloc(n + 1, sizeof(MVQ_STATUS_LINE*)));
  if (!heldRowOrder().order(rows, static_cast<size_t>(n))) {
    for (int i = 0; i < n; i++) rows[i] = query_status_lines[i];
    std::stable_sort(rows, rows + n, [](const MVQ_STATUS_LINE* x, const MVQ_STATUS_LINE* y) {
      return x->sort_key1 != y->sort_key1 ? x->sort_key1 > y->sort_key1 : x->sort_key2 < y->sort_key2;
    });
  }
  // The printer writes and flushes each message: hand it the rows in
  // pieces of about 64 KB, each piece the rows joined by newlines and
  // printed with the one-line message, so the output is the same as one
  // message per row at a fraction of the writes.
  std::string piece;
  piece.reserve(kPieceBytes + 256);
  for (int i = 0; i < n; i++) {
    if (!piece.empty()) piece += '\n';
    const char* row = rows[i]->status_line;
    if (row != nullptr) piece += row;
    if (piece.size() >= kPieceBytes || i == n - 1) {
      dprintfx(D_ALWAYS | D_CATALOG, 17, 6, "%1$s\n", piece.c_str());
      piece.clear();
    }
  }
  free(rows);
}

void FreeQueryStatusLines() {
  for (int i = 0; i < query_status_lines.size(); i++) {
    MVQ_STATUS_LINE* row = query_status_lines[i];
    if (row == nullptr) continue;
    row_free(row->status_line);
    row_free(row);
  }
  query_status_lines.clear();
  heldRowOrder().clear();
}

// ------------------------------------------------------------ -f and -r

namespace {

// The -f value of one category; 'widen' tells whether -W widens its column.
string fValue(int code, MVQ_STEP* step, bool* widen) {
  MVQ_JOB* job = step->p_job;
  int running = 0, idle = 0;
  GetStepStatus(step->status, step->flags, 4, &running, &idle, psidOf(step));
  char buf[128];
  *widen = false;
  switch (code) {
    case QRY_JOB_NAME: *widen = true; return string(nz(job->name));
    case QRY_STEP_NAME: *widen = true; return string(nz(step->name));
    case QRY_STEP_ID: *widen = true; return string(CreateIdString(step, 24, 18, 10));
    case QRY_OWNER: *widen = true; return string(nz(job->uname));
    case QRY_STATUS: return string(GetStepStatus(step->status, step->flags, 4, nullptr, nullptr, psidOf(step)));
    case QRY_QUEUE_DATE: return job->q_date > 0 ? string(CreateTimeString(&job->q_date, 0)) : string();
    case QRY_DISPATCH_DATE:
      return step->dispatch_time > 0 ? string(CreateTimeString(&step->dispatch_time, 0)) : string();
    case QRY_COMPLETION_DATE:
      return isEndedState(step->status) && step->completion_date > 0
                 ? string(CreateTimeString(&step->completion_date, 0))
                 : string();
    case QRY_HOLD_DATE: return step->start_date > 0 ? string(CreateTimeString(&step->start_date, 0)) : string();
    case QRY_COMPLETION_CODE:
      if (!hasCompletionCode(step->status)) return string();
      snprintf(buf, sizeof buf, "%d", z_imax(step->completion_code, 999));
      return string(buf);
    case QRY_VIRT_IM_SIZE:
      if (step->image_size <= 99999999999LL) snprintf(buf, sizeof buf, "%lld", static_cast<long long>(step->image_size));
      else snprintf(buf, sizeof buf, "%.3e", static_cast<double>(step->image_size));
      return string(buf);
    case QRY_JOB_TYPE:
      return string(step->step_mode == SERIAL ? "SER" : step->step_mode == PARALLEL ? "PAR" : step->step_mode == PVM ? "PVM3" : "");
    case QRY_NUM_HOSTS_ALLOC:
      snprintf(buf, sizeof buf, "%d", z_imax(step->machine_count, 9999));
      return string(buf);
    case QRY_CLASS: *widen = true; return string(nz(step->jobclass));
    case QRY_MV_GROUP: *widen = true; return string(nz(step->group_name));
    case QRY_UNIX_GROUP: *widen = true; return string(nz(job->gname));
    case QRY_ACCT_NUM: *widen = true; return string(nz(step->account));
    case QRY_HOST_NAME: {
      *widen = true;
      const char* m = firstMachineName(step);
      if (m == nullptr) return string();
      if (running) return trim_domain(m);
      if (idle) return string("(alloc)");
      return string();
    }
    default: return string();
  }
}

// The -r value of one category.
string rValue(int code, MVQ_STEP* step) {
  MVQ_JOB* job = step->p_job;
  int running = 0, idle = 0;
  GetStepStatus(step->status, step->flags, 8, &running, &idle, psidOf(step));
  char buf[1400];
  switch (code) {
    case QRY_STEP_ID:
      snprintf(buf, sizeof buf, "%s.%d.%d@%s", nz(step->id.from_host), step->id.cluster, step->id.proc,
               nz(job->schedd_host));
      return string(buf);
    case QRY_STATUS: return string(GetStepStatus(step->status, step->flags, 8, nullptr, nullptr, psidOf(step)));
    case QRY_QUEUE_DATE: return job->q_date >= 1 ? string(CreateTimeString(&job->q_date, 1)) : string();
    case QRY_DISPATCH_DATE:
      return step->dispatch_time >= 1 ? string(CreateTimeString(&step->dispatch_time, 1)) : string();
    case QRY_COMPLETION_DATE:
      return isEndedState(step->status) && step->completion_date >= 1
                 ? string(CreateTimeString(&step->completion_date, 1))
                 : string();
    case QRY_HOLD_DATE: return step->start_date >= 1 ? string(CreateTimeString(&step->start_date, 1)) : string();
    case QRY_COMPLETION_CODE:
      if (!hasCompletionCode(step->status)) return string();
      snprintf(buf, sizeof buf, "%d", step->completion_code);
      return string(buf);
    case QRY_VIRT_IM_SIZE:
      snprintf(buf, sizeof buf, "%lld", static_cast<long long>(step->image_size));
      return string(buf);
    case QRY_JOB_TYPE:
      if (step->step_mode == SERIAL) return string("Serial");
      if (step->step_mode == PARALLEL) return string(step->mpich_job ? "MPICH Parallel" : "General Parallel");
      if (step->step_mode == PVM) return string("PVM3");
      return string();
    case QRY_NUM_HOSTS_ALLOC:
      if (step->machine_count < 1) return string("0");
      snprintf(buf, sizeof buf, "%d", step->machine_count);
      return string(buf);
    case QRY_HOST_NAME: {
      const char* m = firstMachineName(step);
      if (m == nullptr) return string();
      if (running) return string(m);
      if (idle) return string("(alloc)");
      return string();
    }
    case QRY_NUM_USER_WIN_ALLOC: return string();
    default: {
      bool widen;
      return fValue(code, step, &widen);
    }
  }
}

}  // namespace

void Display_F_Format(int showType, MVQ_STEP* step, int* format_list, int format_list_size) {
  string line;
  int cells = 0;
  string cell;
  const char* sep = showType == SHOW_SEPARATOR ? catText(14, 775, "-") : "-";
  if ((showType == SHOW_INFO || showType == SHOW_SIZING) && (step == nullptr || step->p_job == nullptr)) return;
  for (int i = 0; i < format_list_size; i++) {
    int col = columnOf(format_list[i]);
    DISPLAY_RECORD* r = col >= 0 ? &dispRecs[col] : nullptr;
    if (showType == SHOW_HEADER) {
      const char* title = r != nullptr ? catText(r->title_set_number, r->title_msg_number, r->title) : "";
      if (r != nullptr) resize_disp_rec(r, title);
      print_with_width(cell, r, title, LEFT_ADJUSTED);
    } else if (showType == SHOW_SEPARATOR) {
      if (r != nullptr) print_separator(cell, r, sep);
      else cell = "";
    } else {
      bool widen = false;
      string value = fValue(format_list[i], step, &widen);
      if (W_option && widen && r != nullptr) resize_disp_rec(r, value.c_str());
      if (showType != SHOW_INFO) continue;
      print_with_width(cell, r, value.c_str(), LEFT_ADJUSTED);
    }
    addCell(line, cells, cell);
  }
  if (showType == SHOW_HEADER || showType == SHOW_SEPARATOR || showType == SHOW_INFO) printLine(line);
}

void Display_R_Format(MVQ_STEP* step, int* format_list, int format_list_size) {
  if (step == nullptr || step->p_job == nullptr) return;
  string line;
  for (int i = 0; i < format_list_size; i++) {
    line += rValue(format_list[i], step);
    line += "!";
  }
  if (line.length() > 0) line = substr(line, 0, line.length() - 1);
  printLine(line);
}

// ------------------------------------------------------------- driver

void DisplayJobInfo(Job** job_list, int num_jobs, int* format_list, int format_list_size, int major_opt,
                    int minor_opt, int m_option) {
  if (job_list == nullptr) exit(1);
  MVQ_JOB** jobs = static_cast<MVQ_JOB**>(mvq_calloc(num_jobs + 1, sizeof(MVQ_JOB*)));
  for (int i = 0; i < num_jobs && job_list[i] != nullptr; i++) jobs[i] = Create_MVQ_JOB(job_list[i], m_option);
  DisplayJobRecords(jobs, num_jobs, format_list, format_list_size, major_opt, minor_opt);
}

namespace {

// Counts step 'k' of 'job'; a step whose state cannot be shown is dropped
// (and told under -D). False for a dropped step.
bool countOrDrop(MVQ_JOB* job, int k) {
  MVQ_STEP* step = job->step[k];
  if (countStep(step)) return true;
  if (Cmd_Debug) {
    dprintfx(D_ALWAYS, "Status of job step %s.%d.%d@%s can not be determined. Status = %d\n",
             nz(step->id.from_host), job->number, step->id.proc, nz(job->schedd_host), step->status);
  }
  Free_MVQ_STEP(step);
  rec_free(step);
  job->step[k] = nullptr;
  return false;
}

void resetCounts() {
  TotalJobSteps = WaitingJobSteps = PendingJobSteps = RunningJobSteps = HeldJobSteps = PreemptedJobSteps = 0;
}

// The rows, the empty line and the count line that end a listing.
void endListing(int major_opt) {
  if (query_status_lines.size() > 0) DisplayQueryStatusLines();
  if (major_opt == QRY_RAW) return;
  NewLine();
  if (query_all_jobs) {
    dprintfx(D_ALWAYS | D_CATALOG, 14, 513,
             "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
             TotalJobSteps, WaitingJobSteps, PendingJobSteps, RunningJobSteps, HeldJobSteps, PreemptedJobSteps);
  } else {
    dprintfx(D_ALWAYS | D_CATALOG, 14, 597,
             "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
             TotalJobSteps, WaitingJobSteps, PendingJobSteps, RunningJobSteps, HeldJobSteps, PreemptedJobSteps);
  }
}

// The listing taken job by job: the headings of the standard table, made
// (and the columns sized by their titles) before its first row, and
// whether a step was seen (the long listing) or shown (the table).
std::vector<std::string> each_headings;
bool each_started = false;

}  // namespace

bool CanListEachJob(int major_opt) { return (major_opt == QRY_STD && !W_option) || major_opt == QRY_LONG; }

void BeginEachJobListing() {
  resetCounts();
  each_headings.clear();
  each_started = false;
}

void ListEachJob(MVQ_JOB* job, int major_opt, int minor_opt) {
  if (job == nullptr) return;
  for (int k = 0; job->step != nullptr && k < job->step_count; k++) {
    if (job->step[k] == nullptr) continue;
    if (major_opt == QRY_LONG) {
      if (!each_started) {
        each_started = true;
        checkPasswdEntry();
      }
      if (countOrDrop(job, k)) DisplayStepLong(SHOW_INFO, job->step[k], minor_opt, job->job_obj);
      continue;
    }
    if (!countOrDrop(job, k)) continue;
    if (!each_started) {
      each_started = true;
      held_lines = &each_headings;
      DisplayStepStandard(SHOW_HEADER, nullptr, minor_opt);
      DisplayStepStandard(SHOW_SEPARATOR, nullptr, minor_opt);
      held_lines = nullptr;
    }
    DisplayStepStandard(SHOW_INFO, job->step[k], minor_opt);
  }
  Free_MVQ_JOB(job);
  rec_free(job);
}

void EndEachJobListing(int major_opt) {
  // As the listing of the whole reply leaves it: 0 once a step was listed.
  first_trip = each_started ? 0 : 1;
  for (const std::string& line : each_headings) dprintfx(D_ALWAYS | D_CATALOG, 17, 6, "%1$s\n", line.c_str());
  each_headings.clear();
  endListing(major_opt);
}

void DisplayJobRecords(MVQ_JOB** jobs, int num_jobs, int* format_list, int format_list_size, int major_opt,
                       int minor_opt) {
  resetCounts();
  bool first = true;
  for (int j = 0; j < num_jobs; j++) {
    MVQ_JOB* job = jobs[j];
    if (job == nullptr || job->step == nullptr) continue;
    for (int k = 0; k < job->step_count; k++) {
      MVQ_STEP* step = job->step[k];
      if (step == nullptr) continue;
      if (first) {
        first = false;
        first_trip = 0;
        if (major_opt == QRY_LONG) checkPasswdEntry();
      }
      if (!countOrDrop(job, k)) continue;
      switch (major_opt) {
        case QRY_FF:
          if (W_option) Display_F_Format(SHOW_SIZING, step, format_list, format_list_size);
          break;
        case QRY_RAW: Display_R_Format(step, format_list, format_list_size); break;
        case QRY_LONG: DisplayStepLong(SHOW_INFO, step, minor_opt, job->job_obj); break;
        case QRY_STD:
          if (W_option) DisplayStepStandard(SHOW_SIZING, step, minor_opt);
          break;
        default: break;
      }
    }
  }

  if (major_opt == QRY_FF || major_opt == QRY_STD) {
    first_trip = 1;
    for (int j = 0; j < num_jobs; j++) {
      MVQ_JOB* job = jobs[j];
      if (job == nullptr || job->step == nullptr) continue;
      for (int k = 0; k < job->step_count; k++) {
        MVQ_STEP* step = job->step[k];
        if (step == nullptr) continue;
        if (first_trip) {
          if (major_opt == QRY_FF) {
            Display_F_Format(SHOW_HEADER, nullptr, format_list, format_list_size);
            Display_F_Format(SHOW_SEPARATOR, nullptr, format_list, format_list_size);
          } else {
            DisplayStepStandard(SHOW_HEADER, nullptr, minor_opt);
            DisplayStepStandard(SHOW_SEPARATOR, nullptr, minor_opt);
          }
          first_trip = 0;
        }
        if (major_opt == QRY_FF) Display_F_Format(SHOW_INFO, step, format_list, format_list_size);
        else DisplayStepStandard(SHOW_INFO, step, minor_opt);
      }
    }
  }

  for (int j = 0; j < num_jobs; j++) {
    if (jobs[j] == nullptr) continue;
    Free_MVQ_JOB(jobs[j]);
    rec_free(jobs[j]);
    jobs[j] = nullptr;
  }
  free(jobs);
  endListing(major_opt);
}

}  // namespace mvrqueue
