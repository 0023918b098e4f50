// Machine records, value functions, width flags and the machine summary of
// the machine status command.
#include "commands/mvrstatus/machine_records.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commands/mvrstatus/cluster_view.h"
#include "commands/mvrstatus/status_common.h"
#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_cpu_manager.h"
#include "lib/config/mv_mcm.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/config/mv_runpolicy.h"
#include "lib/sdo/element.h"
#include "lib/util/dprintf.h"
#include "lib/util/pages.h"
#include "lib/util/printer.h"

namespace mvrstatus {

namespace {

// The arena the texts of the record being made go to, when there is one
// (CreateMachStatusShort with an arena); else they are malloc copies.
RecordArena* texts_in = nullptr;

// The result belongs to the arena when texts_in is set and must not be freed then; otherwise it is
// a malloc copy that the record owns.
char* newText(const char* value) { return texts_in != nullptr ? texts_in->copy(value) : strdupx(value); }

// Replaces one text field of a record. Without an arena the field must hold null or a malloc
// pointer, because the old text is freed, and shared_slot has no effect. With an arena a slot of 0
// or more lets equal texts of successive records share one copy.
void setText(char** field, const char* value, int shared_slot = -1) {
  if (texts_in != nullptr) {
    // The record is new: nothing to free.
    *field = shared_slot >= 0 ? texts_in->copyShared(shared_slot, value) : texts_in->copy(value);
    return;
  }
  // The copy is made before the old text is freed, so 'value' may point into the field that is
  // being replaced.
  char* copy = strdupx(value);
  free(*field);
  *field = copy;
}

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// The schedd state as a word; "Unknown" for the shut-down states and any
// value the schedd does not report.
const char* scheddWord(int state) {
  // The words are the long forms; ShortenState makes the column forms from such words.
  switch (state) {
    case scheddRunning: return "Avail";
    case scheddDrained: return "Drained";
    case scheddDraining: return "Draining";
    case scheddFlushed: return "Flushed";
    case scheddFlushing: return "Flushing";
    case scheddDown: return "Down";
    default: return "Unknown";
  }
}

// The startd state text with "Drain" resolved by the running jobs.
string startdWord(MvMachine* m, int running) {
  string state = m->get_startd_state();
  // "Drain" alone does not say whether the machine has finished: with 2 running jobs it becomes
  // "Draining", with 0 "Drained". Other states pass through unchanged.
  if (state == "Drain") state = running != 0 ? "Draining" : "Drained";
  return state;
}

int nonNegative(int v) { return v < 0 ? 0 : v; }

// The consumable-resource text: each distinct resource text once, joined
// by single blanks, at most 'limit' characters (0: no bound). The long
// record shows the whole processor manager after "ConsumableCpus", the
// short one the free processors.
char* consumableText(MvMachine* m, int limit, bool long_form) {
  Vector<string> kept(0, 5);
  RSetSupportType rset = m->get_rset_support_type();
  int has_ib = isMachineHasIBswitchAdapters(m);
  int cursor = 0;
  for (MvResource* r = m->getFirstResource(cursor); r != nullptr; r = m->getNextResource(cursor)) {
    string text;
    // Under these two affinity settings the processors are listed by the processor manager, so the
    // resource's own display text is not used. Without a manager the bare name remains.
    if ((rset == RSET_MCM_AFFINITY || rset == RSET_CONS_CPUS) &&
        strcasecmp(r->name.c_str(), "ConsumableCpus") == 0) {
      text = r->name;
      CpuManager* cpus = m->getCpuManager();
      if (cpus != nullptr) text += long_form ? string(*cpus) : bitVectorText(cpus->availCpusBArray());
    } else if (strcasecmp(r->name.c_str(), "RDMA") == 0 && has_ib) {
      // A machine with InfiniBand adapters does not list RDMA as a resource.
      continue;
    } else {
      // Besides filling in the text, display returns bits that are passed on through two flags
      // shared by the whole command. They are only ever set here, so one machine is enough to
      // raise them for the listing.
      int bits = r->display(text, nullptr, 0);
      if (bits & 2) resources_from_startd = 1;
      if (bits & 4) resource_generated = 1;
    }
    bool seen = false;
    // Compares whole texts, so the same resource with different amounts stays listed twice. The
    // first occurrence fixes the order.
    for (int i = 0; i < kept.size() && !seen; i++) seen = kept[i] == text;
    if (!seen) kept.insert(text);
  }
  // Null, not an empty text, tells that the machine has no resources to show.
  if (kept.size() == 0) return nullptr;
  string joined;
  for (int i = 0; i < kept.size(); i++) {
    if (i > 0) joined += " ";
    joined += kept[i];
  }
  // The cut is by characters and may fall in the middle of a resource.
  if (limit > 0 && joined.length() > limit) joined = string(joined.c_str(), limit);
  return newText(joined.c_str());
}

// The multi-chip-module text, indented by 'indent' blanks; empty when the
// machine reports no modules.
char* mcmText(MvMachine* m, int indent, bool strip) {
  // Nothing the module formatting logs may reach the listing.
  Printer* saved = Printer::getDefPrinter();
  // The default printer is process-wide, so it has to be put back before the function returns; a
  // new early return in between would leave logging switched off.
  Printer::setDefPrinter(nullptr);
  string text;
  McmManager* mcms = m->getMcmManager();
  if (mcms != nullptr) {
    int cursor = 0;
    for (MvMcm* mcm = mcms->getFirstMCM(cursor); mcm != nullptr; mcm = mcms->getNextMCM(cursor))
      mcm->to_string(text, 1);
  }
  if (text.length() > 0) {
    // The margin is applied only to a text with content, so a machine without modules gives an
    // empty text and not a line of blanks.
    text.margin(string(std::string(static_cast<size_t>(indent), ' ').c_str()));
    if (strip) text.strip();
  }
  Printer::setDefPrinter(saved);
  return newText(text.c_str());
}

string expressionText(Element* e) {
  string s;
  if (e != nullptr) e->to_string(s);
  return s;
}

// A missing expression leaves the field null, whereas one that prints as nothing leaves an empty
// text. The direct free means that the field must never hold arena memory.
void setExpression(char** field, Element* e) {
  if (e == nullptr) {
    free(*field);
    *field = nullptr;
    return;
  }
  setText(field, expressionText(e).c_str());
}

// The adapter's own text.
string adapterText(MvAdapter* a) {
  // The result is turned into a string of its own on return, so it does not depend on the local
  // 't'.
  string t;
  return a->format(t, 1);
}

const char* powerWord(PowerStates p) {
  // Both S3 states read "Standby", and every state without a case of its own reads "Pending".
  switch (p) {
    case PowerWorking: return "Working";
    case PowerAutoS3:
    case PowerManualS3: return "Standby";
    case PowerError: return "Error";
    case PowerOff: return "Poweroff";
    case PowerUnknown: return "Unknown";
    default: return "Pending";
  }
}

// Arch/opsys table, kept for the life of the process.
int ao_started = 0;
// Counts the usable row slots; the array always has at least one more, which stays null as the end
// mark.
int ao_capacity = 128;
// The number of rows in use. It belongs to the one table in progress, and adding, displaying and
// freeing all rely on it, so only one arch/opsys table can exist at a time.
int cur_len = 0;

// The hash of a host name's lookup key, its first label in lower case:
// every name that Machine::sameName matches has the same key.
uint64_t keyHash(const char* name) {
  uint64_t h = 1469598103934665603ull;
  for (const char* p = name; p != nullptr && *p != '\0' && *p != '.'; p++) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    h ^= static_cast<unsigned char>(tolower(static_cast<unsigned char>(*p)));
    h *= 1099511628211ull;
  }
  return h;
}

// The summary's rows by the hash of their key, so that each machine record
// finds its row without a walk of the whole list: a bucket's rows are
// chained in row order, so the first row of the bucket that names the
// machine is the first such row of the list.
struct SummaryIndex {
  // Borrowed, not owned. It also identifies the array that was indexed, which
  // UpdateMachStatusSummary compares with the one it is given.
  MACH_STATUS_SUMMARY** rows = nullptr;
  std::vector<int> heads;  // the first row of each bucket, -1 for none; a power of two of them
  std::vector<int> next;   // the next row of the same bucket, -1 for none
  void clear() {
    rows = nullptr;
    // Swapping with an empty vector gives the memory back, which clear() alone would not do.
    std::vector<int>().swap(heads);
    std::vector<int>().swap(next);
  }
};
SummaryIndex summary_index;

// Builds the index from scratch for a null-terminated array. A null array gives 16 empty buckets,
// so a lookup simply finds nothing.
void indexSummary(MACH_STATUS_SUMMARY** rows) {
  summary_index.clear();
  summary_index.rows = rows;
  int n = 0;
  while (rows != nullptr && rows[n] != nullptr) n++;
  // Doubling until there are at least two buckets per row keeps the chains short: 100 rows get 256
  // buckets. The power of two lets the hash be reduced with a mask.
  size_t buckets = 16;
  while (buckets < 2 * static_cast<size_t>(n)) buckets *= 2;
  summary_index.heads.assign(buckets, -1);
  summary_index.next.assign(static_cast<size_t>(n), -1);
  // Filed from the last row to the first, so each chain is in row order.
  for (int i = n - 1; i >= 0; i--) {
    size_t b = static_cast<size_t>(keyHash(rows[i]->name)) & (buckets - 1);
    // Each row is put at the front of its chain. If rows 3 and 8 share a bucket, 8 is filed first
    // and then 3 becomes the head with 8 as its next.
    summary_index.next[static_cast<size_t>(i)] = summary_index.heads[b];
    summary_index.heads[b] = i;
  }
}

}  // namespace

// ---------------------------------------------------------------- values

const char* ShortenState(const char* state) {
  if (state == nullptr) return "(?\?\?)";
  // Matched without regard to case. The short forms have at most six letters, the width of the
  // state columns in the standard table; a word that is not listed gives the question marks.
  static const char* const kStates[][2] = {
      {"Avail", "Avail"},       {"Running", "Run"}, {"Busy", "Busy"},      {"Suspend", "Suspnd"},
      {"Killed", "Kill"},       {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},
      {"None", "None"},         {"Flush", "Flush"}, {"Drained", "Drned"},  {"Draining", "Drning"},
      {"Reserved", "Resrvd"},
  };
  for (const auto& s : kStates) {
    if (strcasecmp(state, s[0]) == 0) return s[1];
  }
  return "(?\?\?)";
}

// Holds a value to 0 to max for a column of fixed width: with max 9999, -4 gives 0 and 12000 gives
// 9999.
int p_imax(int value, int max) { return value < 0 ? 0 : (value < max ? value : max); }
// Like p_imax, except that any negative value becomes -1, which keeps "not known" apart from a
// real 0.
int z_imax(int value, int max) { return value < 0 ? -1 : (value < max ? value : max); }
int64_t z_imax64(int64_t value, int64_t max) { return value < 0 ? -1 : (value < max ? value : max); }
// NaN fails both comparisons and comes out as max.
double p_dmax(double value, double max) {
  if (value < 0) return 0.0;
  return value < max ? value : max;
}

// The limits lie just below 100 and 1000 because rounding can add a digit: 99.996 as "%.2f" would
// be 100.00, six characters, while "%.1f" gives 100.0 and fits in five.
const char* p_ndec(double value) {
  if (value < 99.99) return "%.2f";
  if (value < 999.9) return "%.1f";
  return "%.0f";
}

// The result lives in one static buffer that the next call overwrites, so two results cannot be
// used in the same print call without copying the first.
const char* DoubleToChar(double value) {
  static char buf[32];
  // The clamp makes the number fit the buffer: 1e25 has 26 digits, and with sign, point, two
  // decimals and the terminator that makes 31 of the 32 bytes.
  if (value < -1e25) value = -1e25;
  if (value > 1e25) value = 1e25;
  // NaN passes both clamps above, since its comparisons are false, and so needs a test of its own.
  if (std::isnan(value)) value = 0;
  snprintf(buf, sizeof buf, "%-27.2f", value);
  // The left-aligned format pads short numbers with blanks, and cutting at the first one turns 3.5
  // into "3.50".
  char* blank = strchr(buf, ' ');
  if (blank != nullptr) *blank = '\0';
  return buf;
}

// Call this with all records before the column table is set up and any header is printed, because
// one large count widens the columns for every line. The flag is only raised here, never lowered.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count) {
  if (count <= 0 || records == nullptr || records[0] == nullptr) return;
  for (int i = 0; i < count && records[i] != nullptr; i++) {
    // These are the largest counts that fit the narrow columns of four and three digits.
    if (records[i]->schedd_jobq > 9999 || records[i]->jobs_scheduled > 999) ShortFormat_wide = 1;
  }
}

void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count) {
  if (count <= 0 || records == nullptr || records[0] == nullptr) return;
  // This is 2 to the power 31, the first value beyond a signed 32-bit integer.
  const int64_t k32 = 2147483648LL;
  // Each flag concerns one column, so a machine with much memory widens the memory column without
  // touching the disk column. Flags already set by earlier records stay set.
  for (int i = 0; i < count && records[i] != nullptr; i++) {
    MACH_STATUS_SHORT* r = records[i];
    if (r->virt_mem >= k32) F_FORMAT_virt_mem_64 = 1;
    if (r->real_mem >= k32) F_FORMAT_real_mem_64 = 1;
    if (r->exe_disk >= k32) F_FORMAT_exe_disk_64 = 1;
    if (r->load_avg > 999.99 || r->load_avg < -999.99) F_FORMAT_load_avg_large = 1;
  }
}

// Formats seconds since the epoch in the local time zone; 0 in UTC gives "Thu Jan 01 00:00:00
// 1970". A failed conversion gives an empty text.
string TimeText(int seconds) {
  time_t t = seconds;
  struct tm tm;
  char buf[64];
  if (localtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm) == 0) {
    return string("");
  }
  return string(buf);
}

string ShortByteSize(int64_t bytes) {
  static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
  // Sizes below 1024 are whole bytes without decimals, and a negative size shows as 0 b.
  if (bytes < 1024) return formatted("%lld b", static_cast<long long>(bytes < 0 ? 0 : bytes));
  double v = static_cast<double>(bytes);
  int u = 0;
  // Each step divides by 1024 and moves one unit on, so 1536 becomes "1.500 kb". The bound on u
  // keeps the index within the seven units.
  while (v >= 1024.0 && u < 6) {
    v /= 1024.0;
    u++;
  }
  return formatted("%.3f %s", v, kUnits[u]);
}

// -------------------------------------------------------------- adapters

int isMachineHasIBswitchAdapters(MvMachine* machine) {
  if (machine == nullptr) return 0;
  int cursor = 0;
  for (MvAdapter* a = machine->getFirstAdapter(cursor); a != nullptr; a = machine->getNextAdapter(cursor)) {
    // Either the adapter or one of its ports is enough, and the walk ends at the first match.
    if (a->isKindOf(MV_InfiniBandAdapterType) || a->isKindOf(MV_InfiniBandAdapterPortType)) return 1;
  }
  return 0;
}

// The answer decides whether MachineConnectivityInfo looks at the machine's own adapters or at the
// members of its aggregates.
int MachineHasAggregateAdapter(MvMachine* machine) {
  if (machine == nullptr) return 0;
  int cursor = 0;
  for (MvAdapter* a = machine->getFirstAdapter(cursor); a != nullptr; a = machine->getNextAdapter(cursor)) {
    if (a->isKindOf(MV_AggregateAdapterType)) return 1;
  }
  return 0;
}

void MachineConnectivityInfo(MvMachine* machine, string& connect_info) {
  // A null machine leaves connect_info as it was; otherwise it is replaced, by an empty text if
  // there are no switch adapters.
  if (machine == nullptr) return;
  // The switch adapters: the members of the aggregates when the machine
  // has any, else its own adapters.
  std::vector<MvSwitchAdapter*> switches;
  auto consider = [&switches](MvAdapter* a) {
    // The kind test must come before the cast, because only switch adapters have the network and
    // connection calls used below. Striped adapters are left out although they may also count as
    // switch adapters.
    if (a->isKindOf(MV_SwitchAdapterType) && !a->isKindOf(MV_StripedAdapterType))
      switches.push_back(static_cast<MvSwitchAdapter*>(a));
  };
  bool aggregates = MachineHasAggregateAdapter(machine) != 0;
  int cursor = 0;
  for (MvAdapter* a = machine->getFirstAdapter(cursor); a != nullptr; a = machine->getNextAdapter(cursor)) {
    if (!aggregates) {
      consider(a);
      continue;
    }
    // Once a machine has an aggregate, adapters outside the aggregates are not considered at all.
    if (!a->isKindOf(MV_AggregateAdapterType)) continue;
    MvAggregateAdapter* agg = static_cast<MvAggregateAdapter*>(a);
    int member_cursor = 0;
    for (MvAdapter* m = agg->getFirstManagedAdapter(member_cursor); m != nullptr;
         m = agg->getNextManagedAdapter(member_cursor))
      consider(m);
  }
  // One record per network, connected when any of its adapters has a
  // connected link.
  std::vector<MVSTATUS_MACH_CONN> conns;
  for (MvSwitchAdapter* a : switches) {
    MVSTATUS_MACH_CONN c;
    c.network_id = a->getNetworkId();
    c.connect_status = 0;
    for (int i = 0; i < a->connectionStateCount(); i++)
      if (a->connectionState(i) == 1) c.connect_status = 1;
    bool merged = false;
    for (MVSTATUS_MACH_CONN& have : conns) {
      if (have.network_id != c.network_id) continue;
      // A connected adapter can only raise the status: two adapters on network 5, one down and one
      // up, give "5:1" in either order.
      if (c.connect_status == 1) have.connect_status = 1;
      merged = true;
      break;
    }
    if (!merged) conns.push_back(c);
  }
  string text;
  for (size_t i = 0; i < conns.size(); i++) {
    if (i > 0) text += ",";
    // Entries are joined as network:status, for example "1:1,2:0", in the order in which the
    // networks were first met.
    text += formatted("%llu:%d", static_cast<unsigned long long>(conns[i].network_id), conns[i].connect_status);
  }
  connect_info = text;
}

void CreateAdapterStatusLong(MvMachine* machine, ADAPTER_STATUS_LONG* status) {
  if (machine == nullptr || status == nullptr) return;
  setText(&status->name, machine->getName().c_str());
  Vector<string> blocks(0, 5);
  int cursor = 0;
  for (MvAdapter* a = machine->getFirstAdapter(cursor); a != nullptr; a = machine->getNextAdapter(cursor)) {
    // An adapter without a name produces no block, and the members of a nameless aggregate are
    // skipped with it.
    if (a->adapterName().length() == 0) continue;
    string block;
    a->format(block, 1);
    block += "\n";
    if (a->isKindOf(MV_AggregateAdapterType)) {
      MvAggregateAdapter* agg = static_cast<MvAggregateAdapter*>(a);
      int member_cursor = 0;
      for (MvAdapter* m = agg->getFirstManagedAdapter(member_cursor); m != nullptr;
           m = agg->getNextManagedAdapter(member_cursor)) {
        // Members go into the same block as their aggregate, so the duplicate test below compares
        // the aggregate together with its members.
        m->format(block, 1);
        block += "\n";
      }
    }
    bool seen = false;
    for (int i = 0; i < blocks.size() && !seen; i++) seen = blocks[i] == block;
    if (!seen) blocks.insert(block);
  }
  // The new list is built before the old one is freed. The record then owns it, and
  // FreeAdapterStatusLong releases it.
  char* list = VectorStringToChar3(&blocks, 0);
  free(status->adapter_list);
  status->adapter_list = list;
}

// --------------------------------------------------------------- records

void CreateMachStatusShort(MvMachine* m, MACH_STATUS_SHORT* s, string cluster_name) {
  // Without an arena the record must be zeroed or filled by an earlier call, since the old texts
  // are freed. With an arena it must be new, because old texts are overwritten without being
  // freed.
  if (m == nullptr || s == nullptr) return;
  setText(&s->name, m->getName().c_str());
  int ss = static_cast<int>(m->get_schedd_state());
  // Only the Down state counts as unavailable; a draining or unknown schedd is still available.
  s->schedd_avail = ss == scheddDown ? 0 : 1;
  string startd = m->get_startd_state();
  s->startd_avail = startd == "Down" ? 0 : 1;
  // Slots 0 to 4 are one for each kind of text that tends to repeat from machine to machine. Two
  // fields using the same slot would keep displacing each other's last text.
  setText(&s->schedd_state, scheddWord(ss), 0);
  s->schedd_jobq = m->get_schedd_totaljobs();
  // A negative count is taken as 0 so that it cannot reduce the sum: 2, -1, 3 and 4 give 9.
  s->jobs_scheduled = nonNegative(m->get_schedd_starting()) + nonNegative(m->get_schedd_removepending()) +
                      nonNegative(m->get_schedd_pending()) + nonNegative(m->get_schedd_running());
  s->startd_jobs_running = m->get_startd_running();
  // The running count must be stored before this line, since it decides between "Drained" and
  // "Draining".
  setText(&s->startd_state, startdWord(m, s->startd_jobs_running).c_str(), 1);
  double load = m->get_load_average();
  s->load_avg = load < 0 ? 0 : load;
  int idle = m->get_keyboard_idle();
  // Long idle times are held to four digits; smaller values, negative ones included, are kept as
  // they are.
  s->kbd_idle = idle >= 10000 ? 9999 : idle;
  setText(&s->arch, m->get_architecture().c_str(), 2);
  setText(&s->op_sys, m->get_opsys().c_str(), 3);
  s->virt_mem = m->get_swap_space();
  s->real_mem = m->get_real_memory();
  s->exe_disk = m->get_disk();
  s->cpus = m->get_cpus();
  s->custom_metric = m->get_custom_metric();
  // The wide option lifts the 2048-character bound on the resource text.
  char* res = consumableText(m, W_option ? 0 : 2048, false);
  // consumableText has already chosen between arena and malloc, so the pointer is stored directly.
  // The old text may be freed only when no arena is in use.
  if (texts_in == nullptr) free(s->consumable_res);
  s->consumable_res = res;
  setText(&s->cluster_name, cluster_name.c_str(), 4);
  if (texts_in == nullptr) free(s->mcms);
  // Module text is made only under MCM affinity; otherwise the field is null, which differs from
  // the empty text of a machine that reports no modules.
  s->mcms = m->get_rset_support_type() == RSET_MCM_AFFINITY ? mcmText(m, 13, false) : nullptr;
  s->supernode = m->get_super_node();
}

void CreateMachStatusShort(MvMachine* m, MACH_STATUS_SHORT* s, string cluster_name, RecordArena* arena) {
  // Directs the texts to 'arena' for this one call and then restores the previous target. texts_in
  // is a plain global, so records must not be made by two threads at once. A record made with an
  // arena must not be passed to FreeMachStatusShort, which would free memory inside the blocks.
  RecordArena* saved = texts_in;
  texts_in = arena;
  CreateMachStatusShort(m, s, cluster_name);
  texts_in = saved;
}

RecordArena::~RecordArena() {
  // This ends the life of every text the arena handed out, so the arena must outlive the records
  // that point into it. The reserved piece is in blocks_ too and needs no separate free.
  for (char* b : blocks_) free(b);
}

void* RecordArena::allocate(size_t n) {
  // Rounds up to a multiple of 16 so that each piece starts aligned: 1 becomes 16 and 17 becomes
  // 32.
  n = (n + 15) & ~static_cast<size_t>(15);
  if (n > kBlock / 4) {
    // A large piece gets a block of its own, kept before the current one.
    char* big = static_cast<char*>(calloc(1, n));
    if (big == nullptr) OutOfMemory();
    blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), big);
    return big;
  }
  // When the rest of the current block is too small it is left unused and a new block becomes the
  // current one.
  if (static_cast<size_t>(end_ - next_) < n) {
    char* b = static_cast<char*>(calloc(1, kBlock));
    if (b == nullptr) OutOfMemory();
    blocks_.push_back(b);
    next_ = b;
    end_ = b + kBlock;
  }
  void* p = next_;
  next_ += n;
  return p;
}

// A null text stays null and takes no space.
char* RecordArena::copy(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(allocate(n));
  memcpy(p, s, n);
  return p;
}

// Compares only with the last text of the slot, so x, x, y, x makes three copies. Records may
// share the returned pointer, and a text must therefore not be changed in place.
char* RecordArena::copyShared(int slot, const char* s) {
  if (slot < 0 || slot >= kSharedSlots) return copy(s);
  char*& last = shared_[slot];
  if (s != nullptr && last != nullptr && strcmp(last, s) == 0) return last;
  last = copy(s);
  return last;
}

// Best called before the first copy, as whatever is left of the current block is abandoned. Only
// the first call for more than one block has an effect.
void RecordArena::reserve(size_t bytes) {
  if (bytes <= kBlock || reserved_ != nullptr) return;
  // A piece this large is mapped afresh: zero without a clearing pass.
  char* b = static_cast<char*>(calloc(1, bytes));
  if (b == nullptr) return;  // the blocks as usual
  // From here on the piece serves as the current block; once it is used up, allocate goes back to
  // blocks of the usual size.
  blocks_.push_back(b);
  next_ = b;
  end_ = b + bytes;
  reserved_ = b;
  reserved_size_ = bytes;
}

void RecordArena::populate() {
  // Without a reserved piece there is nothing to do, so the call is allowed after a reserve that
  // was too small or failed.
  if (reserved_ != nullptr) makePagesPresent(reserved_, reserved_size_);
}

// Fills the record for the long listing from the machine, its run policy, the region and the
// resource manager data. The texts are malloc copies, so the record must be zeroed or filled
// before, and FreeMachStatusLong releases them. A null machine or record changes nothing.
void CreateMachStatusLong(MvMachine* m, MACH_STATUS_LONG* s, string cluster_name, MvCluster*, MvRegion* region,
                          void* rm_handle) {
  if (m == nullptr || s == nullptr) return;
  setText(&s->name, m->getName().c_str());
  setText(&s->full_name, m->getName().c_str());
  s->startd_jobs_running = m->get_startd_running();
  int ss = static_cast<int>(m->get_schedd_state());
  s->schedd_avail = ss == scheddDown ? 0 : 1;
  string startd = m->get_startd_state();
  s->startd_avail = startd == "Down" ? 0 : 1;
  setText(&s->startd_state, startdWord(m, s->startd_jobs_running).c_str());
  setText(&s->op_sys, m->get_opsys().c_str());
  setText(&s->arch, m->get_architecture().c_str());
  setText(&s->schedd_state, scheddWord(ss));

  MvRunpolicy* policy = m->getCurrentRunpolicy();
  string classes;
  Vector<string> steps(0, 5);
  // Without a policy the expressions, machine mode and task limits keep what the record held
  // before, while the class and step texts below become empty.
  if (policy != nullptr) {
    setExpression(&s->start_expr, policy->start());
    setExpression(&s->suspend_expr, policy->suspend());
    setExpression(&s->continue_expr, policy->cont());
    setExpression(&s->vacate_expr, policy->vacate());
    setExpression(&s->kill_expr, policy->kill());
    setText(&s->machine_mode, policy->get_machine_mode().c_str());
    s->max_tasks = policy->get_max_tasks_per_machine();
    int dstg = policy->get_dstg_max_tasks_per_machine();
    // A negative limit stands for no limit and is stored as the largest int.
    s->max_dstg_tasks = dstg < 0 ? INT_MAX : dstg;
    s->prestarted_starters = policy->get_prestarted_starters();
    int cap = policy->get_max_tasks_per_machine();
    if (cap < 0) cap = INT_MAX;
    // A machine that runs no startd gets a cap of 0, which drops every class with a positive limit
    // from the list.
    if (m->get_startd_runs_here() == 0) cap = 0;
    int cursor = 0;
    for (MvRunclass* c = policy->getFirstMvRunclass(cursor); c != nullptr; c = policy->getNextMvRunclass(cursor)) {
      // The smaller of class limit and machine cap is shown: class limit 5 with cap 3 gives
      // "name(3) ". Classes left with 0 are not listed.
      int count = c->get_max_jobs_per_class() < cap ? c->get_max_jobs_per_class() : cap;
      if (count != 0) {
        classes += c->get_name();
        classes += "(";
        classes += count;
        classes += ") ";
      }
      Vector<string>& running = c->get_running_steps();
      for (int i = 0; i < running.size(); i++) {
        bool seen = false;
        // A step may be reported under more than one class; it is listed once, where it first
        // appears.
        for (int j = 0; j < steps.size() && !seen; j++) seen = steps[j] == running[i];
        if (!seen) steps.insert(running[i]);
      }
    }
  }
  setText(&s->config_classes, classes.c_str());
  string step_text;
  for (int i = 0; i < steps.size(); i++) {
    if (i > 0) step_text += " ";
    step_text += steps[i];
  }
  setText(&s->step_ids, step_text.c_str());

  s->virt_mem = m->get_swap_space();
  s->entered_cur_state = m->get_startd_enteredstate();
  s->exe_disk = m->get_disk();
  int idle = m->get_keyboard_idle();
  // The same cap as in the short record, so both listings agree on the idle time.
  s->kbd_idle = idle >= 10000 ? 9999 : idle;
  s->tmp = m->get_tmp();
  double load = m->get_load_average();
  s->load_avg = load < 0 ? 0 : load;
  s->free_real_memory = m->get_free_real_memory();
  s->pages_freed = m->get_pages_freed();
  s->pages_scanned = m->get_pages_scanned();
  s->pages_paged_in = m->get_pages_paged_in();
  s->pages_paged_out = m->get_pages_paged_out();
  s->large_page_size = m->get_large_page_size();
  s->large_page_count = m->get_large_page_count();
  s->large_page_free = m->get_large_page_free();
  s->total_real_mem = m->get_total_real_memory();
  s->real_mem = m->get_real_memory();

  string pools;
  const Vector<string>& pool_list = m->get_pool_list();
  for (int i = 0; i < pool_list.size(); i++) {
    pools += pool_list[i];
    // Each pool is followed by a blank, the last one too; the feature list below is built the same
    // way.
    pools += " ";
  }
  setText(&s->pool_list, pools.c_str());
  string features;
  const Vector<string>& feature_list = m->get_feature_list();
  for (int i = 0; i < feature_list.size(); i++) {
    features += feature_list[i];
    features += " ";
  }
  setText(&s->feature_list, features.c_str());

  Vector<string> adapters(0, 5);
  bool hfi_seen = false;
  int collective_groups = 0;
  int cursor = 0;
  for (MvAdapter* a = m->getFirstAdapter(cursor); a != nullptr; a = m->getNextAdapter(cursor)) {
    string t = adapterText(a);
    bool seen = false;
    for (int i = 0; i < adapters.size() && !seen; i++) seen = adapters[i] == t;
    // Adapters with the same text are listed once, and a repeated one is not considered for the
    // collective groups either.
    if (seen) continue;
    adapters.insert(t);
    // The first HFI adapter supplies the collective groups; the subtype test is what permits the
    // cast. Without such an adapter the value stays 0.
    if (!hfi_seen && a->sub_type() == MV_HFIAdapterType) {
      hfi_seen = true;
      collective_groups = static_cast<MvHfiAdapter*>(a)->collectiveGroups();
    }
  }
  s->collective_groups = collective_groups;
  char* adapter_text = VectorStringToChar3(&adapters, 1);
  free(s->adapter_list);
  s->adapter_list = adapter_text;

  string connectivity;
  MachineConnectivityInfo(m, connectivity);
  setText(&s->switchConnectivity, connectivity.c_str());
  // Here the 2048-character bound holds whatever the wide option says, and the processors are
  // shown in full.
  char* res = consumableText(m, 2048, true);
  free(s->consumable_res);
  s->consumable_res = res;
  free(s->mcms);
  s->mcms = m->get_rset_support_type() == RSET_MCM_AFFINITY ? mcmText(m, 22, true) : nullptr;
  setText(&s->rset_sup_type, enum_to_string(m->get_rset_support_type()));

  // The configuration time is taken only from a startd that is up; otherwise it is 0.
  s->config_time_stamp = s->startd_avail == 1 ? m->get_startd_configtime() : 0;
  s->cpus = m->get_cpus();
  s->speed = m->get_machine_speed();
  setText(&s->subnet, m->get_subnet().c_str());
  // The priority field carries only the exclusive setting of the master node, as 1.0 or 0.0.
  s->master_mach_prio = m->get_master_node_exclusive() ? 1.0 : 0.0;
  s->custom_metric = m->get_custom_metric();
  s->schedd_running = m->get_schedd_running();
  s->schedd_pending = m->get_schedd_pending();
  s->schedd_starting = m->get_schedd_starting();
  s->schedd_idle = m->get_schedd_idle();
  s->schedd_unexpanded = m->get_schedd_unexpanded();
  s->schedd_held = m->get_schedd_held();
  s->schedd_removed = m->get_schedd_removed();
  s->schedd_removed_pending = m->get_schedd_removepending();
  s->schedd_completed = m->get_schedd_completed();
  s->dependent_notrun = -1;
  s->schedd_jobq = m->get_schedd_totaljobs();
  s->time_stamp = m->get_time_stamp();
  setText(&s->cluster_name, cluster_name.c_str());
  int smt = m->get_smt_state();
  setText(&s->smt_state, (smt == SMT_ENABLED || smt == 3) ? "Enabled" : (smt == SMT_DISABLED ? "Disabled" : "Not Supported"));
  if (region != nullptr) {
    s->adapter_heartbeat_interval = region->get_adapterHeartbeatInterval();
    s->adapter_heartbeat_retries = region->get_adapterHeartbeatRetries();
  } else {
    // Zeros make the long listing leave out its heartbeat lines.
    s->adapter_heartbeat_interval = 0;
    s->adapter_heartbeat_retries = 0;
  }
  free(s->region);
  // A machine without a region gets null, not an empty text.
  s->region = m->get_region().length() > 0 ? strdupx(m->get_region().c_str()) : nullptr;

  char* text = nullptr;
  // On success (0) the record takes over the returned text and frees its old one; on failure the
  // old text stays.
  if (readData(rm_handle, m, MVR_MachineMachineGroupName, &text) == 0) {
    free(s->machine_group);
    s->machine_group = text;
  }
  // The first text now belongs to the record. Clearing the pointer keeps it from being stored a
  // second time as the island.
  text = nullptr;
  if (readData(rm_handle, m, MVR_MachineIsland, &text) == 0) {
    free(s->island);
    s->island = text;
  }

  string topology;
  const struct {
    const char* prefix;
    int value;
  } parts[] = {{"supernode_", m->get_super_node()},
               {"segment_", m->get_super_segment()},
               {"shuffle_", m->get_shuffle_exchange_segment()},
               {"sector_", m->get_sector()}};
  for (const auto& p : parts) {
    // -1 marks a part that is not set. With supernode 7, sector 2 and the others at -1 the text is
    // "supernode_007,sector_002".
    if (p.value == -1) continue;
    if (topology.length() > 0) topology += ",";
    topology += formatted("%s%03d", p.prefix, p.value);
  }
  setText(&s->topology_group, topology.c_str());
  setText(&s->power_state, powerWord(m->PowerFlags()));
  MvMachineGroupInstance* instance = m->get_machine_group_instance();
  // Without a group instance the policy becomes an empty text.
  setText(&s->power_policy, instance != nullptr ? instance->get_power_policy().c_str() : "");

  // The flag is always rewritten, but the frequencies are filled in only when it is on, so a
  // reader must check the flag before using them.
  s->energy_aware_enabled = 0;
  if (m->get_energy_aware_enabled()) {
    s->energy_aware_enabled = 1;
    s->current_power_frequency = m->get_power_frequency();
    const Vector<int>& freqs = m->get_supported_freqs();
    string list;
    for (int i = 0; i < freqs.size(); i++) {
      // Dividing by a million gives the GHZ figure, so 3500000 shows as "3.50 GHZ"; the last entry
      // has no comma.
      list += formatted(i + 1 < freqs.size() ? "%.2f GHZ," : "%.2f GHZ", freqs[i] / 1000000.0);
    }
    setText(&s->supported_power_frequency, list.c_str());
  }
}

// Frees the texts but not the record itself. The pointers are cleared, so a second call or a
// refill finds nulls. It is meant for records made without an arena.
void FreeMachStatusShort(MACH_STATUS_SHORT* s) {
  if (s == nullptr) return;
  char** texts[] = {&s->name,           &s->schedd_state, &s->startd_state, &s->arch,
                    &s->op_sys,         &s->consumable_res, &s->cluster_name, &s->mcms,
                    &s->rset_sup_type};
  for (char** t : texts) {
    free(*t);
    *t = nullptr;
  }
}

void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* s) {
  if (s == nullptr) return;
  free(s->name);
  free(s->adapter_list);
  // Cleared so that the record can be filled or freed again.
  s->name = s->adapter_list = nullptr;
}

void FreeMachStatusLong(MACH_STATUS_LONG* s) {
  if (s == nullptr) return;
  // A new text field of the long record has to be added to this list, or its memory is lost.
  char** texts[] = {&s->name, &s->startd_state, &s->op_sys, &s->arch, &s->full_name, &s->start_expr, &s->suspend_expr, &s->continue_expr, &s->vacate_expr, &s->kill_expr, &s->machine_mode, &s->mach_prio, &s->sys_prio, &s->config_classes, &s->avail_classes, &s->draining_classes, &s->drained_classes, &s->pool_list, &s->switchConnectivity, &s->adapter_list, &s->feature_list, &s->consumable_res, &s->mcms, &s->rset_sup_type, &s->subnet, &s->schedd_state, &s->step_ids, &s->cluster_name, &s->smt_state, &s->region, &s->machine_group, &s->topology_group, &s->island, &s->supported_power_frequency, &s->power_state, &s->power_policy};
  for (char** t : texts) {
    free(*t);
    *t = nullptr;
  }
}

// --------------------------------------------------------------- summary

MACH_STATUS_SUMMARY** CreateMachStatusSummary(MvCluster* cluster) {
  // Machine objects are consulted only if this process has any.
  return CreateMachStatusSummary(cluster, MvMachine::machine_count() > 0);
}

// Returns one row for each name on the machine list, in its order, with a null pointer after the
// last row. FreeSummaries releases it. A null cluster gives an array with no rows.
MACH_STATUS_SUMMARY** CreateMachStatusSummary(MvCluster* cluster, bool modelled) {
  int capacity = 128;
  // One slot beyond the capacity is kept for the closing null.
  MACH_STATUS_SUMMARY** rows = static_cast<MACH_STATUS_SUMMARY**>(calloc(capacity + 1, sizeof *rows));
  if (rows == nullptr) OutOfMemory();
  Vector<string>* names = cluster != nullptr ? cluster->get_machine_list() : nullptr;
  // The submit-only machines by name: the cluster object lists them, so no
  // machine object is needed.
  std::unordered_set<std::string> submit_only;
  Vector<string>* listed = cluster != nullptr ? cluster->get_submit_only_machine_list() : nullptr;
  for (int i = 0; listed != nullptr && i < listed->size(); i++) submit_only.insert((*listed)[i].c_str());
  int n = 0;
  for (int i = 0; names != nullptr && i < names->size(); i++) {
    if (n >= capacity) {
      // Doubled, so that a large cluster is not copied a row at a time.
      int more = capacity;
      MACH_STATUS_SUMMARY** grown =
          static_cast<MACH_STATUS_SUMMARY**>(realloc(rows, (capacity + more + 1) * sizeof *rows));
      if (grown == nullptr) OutOfMemory();
      rows = grown;
      // realloc leaves the added memory unset, and later loops stop at the first null. Growing
      // from 128 to 256 clears slots 128 to 256, the end mark included.
      memset(rows + n, 0, (more + 1) * sizeof *rows);
      capacity += more;
    }
    MACH_STATUS_SUMMARY* row = static_cast<MACH_STATUS_SUMMARY*>(calloc(1, sizeof *row));
    if (row == nullptr) OutOfMemory();
    const string& name = (*names)[i];
    row->name = strdupx(name.c_str());
    row->submit_only = submit_only.count(name.c_str()) != 0 ? 1 : 0;
    if (!row->submit_only && modelled) {
      // A process that modelled its machines may have marked one itself.
      MvMachine* m = MvMachine::find_machine(name.c_str(), "mvrstatus summary");
      if (m != nullptr) {
        row->submit_only = m->get_submit_only() != 0 ? 1 : 0;
        // The reference taken by find_machine is given back under the same label.
        m->rel_ref("mvrstatus summary");
      }
    }
    rows[n++] = row;
  }
  // Built only now, when the array has its final address and all its rows.
  indexSummary(rows);
  return rows;
}

// Marks the first row that names the machine as present and copies its state there. A machine
// without a row is added to non_admin_machines, which DisplaySummary prints at the end.
void UpdateMachStatusSummary(MACH_STATUS_SHORT* m_status, MACH_STATUS_SUMMARY** ms_summary,
                             Vector<string>& non_admin_machines) {
  if (m_status == nullptr) return;
  // Rebuilds the index only when a different array is passed, so a run of calls for the same
  // summary pays for it once.
  if (summary_index.rows != ms_summary) indexSummary(ms_summary);
  const char* name = orEmpty(m_status->name);
  // With a null summary and a cleared index both pointers are null, no index is built, and the
  // mask below would have no buckets to work on.
  if (!summary_index.heads.empty()) {
    size_t b = static_cast<size_t>(keyHash(name)) & (summary_index.heads.size() - 1);
    for (int i = summary_index.heads[b]; i >= 0; i = summary_index.next[static_cast<size_t>(i)]) {
      MACH_STATUS_SUMMARY* row = ms_summary[i];
      // Different names can share a bucket, so the name itself is still compared.
      if (Machine::sameName(row->name, name)) {
        row->resd_present = 1;
        row->schedd_avail = m_status->schedd_avail;
        row->startd_avail = m_status->startd_avail;
        row->schedd_jobq = m_status->schedd_jobq;
        return;
      }
    }
  }
  non_admin_machines.insert(string(name));
}

namespace {

// Counts a machine of 'arch' and 'opsys' with its queued jobs and running
// tasks into its arch/opsys row.
int addArchOpsys(const char* arch, const char* opsys, int jobq, int running, ARCH_OPSYS_SUMMARY*** ao_summary) {
  if (ao_summary == nullptr) return -1;
  // Only when both parts are empty is the machine counted as unknown; with just an arch of x86_64
  // the key is "x86_64/".
  string key = (arch[0] == '\0' && opsys[0] == '\0') ? string("Unknown Arch") : string(arch) + "/" + opsys;
  // A null table pointer starts a new table even if an earlier one was in use. The row for unknown
  // machines is created first, with zero counts, and so heads the list.
  if (!ao_started || *ao_summary == nullptr) {
    ao_capacity = 128;
    ARCH_OPSYS_SUMMARY** rows = static_cast<ARCH_OPSYS_SUMMARY**>(calloc(ao_capacity + 1, sizeof *rows));
    ARCH_OPSYS_SUMMARY* unknown = static_cast<ARCH_OPSYS_SUMMARY*>(calloc(1, sizeof *unknown));
    if (rows == nullptr || unknown == nullptr) OutOfMemory();
    unknown->arch_opsys = strdupx("Unknown Arch");
    rows[0] = unknown;
    cur_len = 1;
    ao_started = 1;
    *ao_summary = rows;
  }
  ARCH_OPSYS_SUMMARY** rows = *ao_summary;
  // A linear search is enough, as there are only as many rows as distinct arch/opsys pairs.
  for (int i = 0; i < cur_len; i++) {
    if (strcmp(rows[i]->arch_opsys, key.c_str()) == 0) {
      rows[i]->machine_total++;
      rows[i]->schedd_jobq_total += jobq;
      rows[i]->startd_jobs_running_total += running;
      return 0;
    }
  }
  if (cur_len >= ao_capacity) {
    // Grows by 32 rows plus the closing null, which is why 33 slots are cleared. The table may
    // move, so the caller's pointer must be updated before returning.
    ARCH_OPSYS_SUMMARY** grown = static_cast<ARCH_OPSYS_SUMMARY**>(realloc(rows, (ao_capacity + 33) * sizeof *rows));
    if (grown == nullptr) OutOfMemory();
    rows = grown;
    memset(rows + cur_len, 0, 33 * sizeof *rows);
    ao_capacity += 32;
    *ao_summary = rows;
  }
  ARCH_OPSYS_SUMMARY* row = static_cast<ARCH_OPSYS_SUMMARY*>(calloc(1, sizeof *row));
  if (row == nullptr) OutOfMemory();
  row->arch_opsys = strdupx(key.c_str());
  row->machine_total = 1;
  row->schedd_jobq_total = jobq;
  row->startd_jobs_running_total = running;
  rows[cur_len++] = row;
  return 0;
}

}  // namespace

int AppendToArchOpsysSummary(MvMachine* machine, ARCH_OPSYS_SUMMARY*** ao_summary) {
  if (machine == nullptr) return -1;
  return addArchOpsys(machine->get_architecture().c_str(), machine->get_opsys().c_str(),
                      machine->get_schedd_totaljobs(), machine->get_startd_running(), ao_summary);
}

// Counts from a finished record instead of a machine object. Null texts are taken as empty, so
// such a record falls into the unknown row.
int AppendToArchOpsysSummary(const MACH_STATUS_SHORT* record, ARCH_OPSYS_SUMMARY*** ao_summary) {
  if (record == nullptr) return -1;
  return addArchOpsys(orEmpty(record->arch), orEmpty(record->op_sys), record->schedd_jobq,
                      record->startd_jobs_running, ao_summary);
}

void DisplaySummary(MACH_STATUS_SUMMARY** ms, ARCH_OPSYS_SUMMARY** ao, Vector<string>& non_admin, string&,
                    MvCluster*) {
  const DebugFlags_t f = D_ALWAYS | D_CATALOG;
  int machines = 0, jobs = 0, running = 0;
  for (int i = 0; ao != nullptr && i < cur_len && ao[i] != nullptr; i++) {
    ARCH_OPSYS_SUMMARY* r = ao[i];
    // The unknown row exists in every table and is shown only if a machine was counted in it.
    if (strcmp(r->arch_opsys, "Unknown Arch") == 0 && r->machine_total == 0) continue;
    dprintfx(f, 17, 234, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", r->arch_opsys,
             r->machine_total, r->schedd_jobq_total, r->startd_jobs_running_total);
    machines += r->machine_total;
    jobs += r->schedd_jobq_total;
    running += r->startd_jobs_running_total;
  }
  dprintfx(f, 17, 235, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", machines, jobs,
           running);
  NewLine();

  const char* host = currentResmgrHost();
  // The active host is brought up to date before activeResd is read; an empty host name leaves it
  // as it was.
  if (host[0] != '\0') setActiveResd(host);
  const char* active = activeResd != nullptr ? activeResd : "";
  // The configured manager differs from the serving one when an alternate has taken over, and the
  // output then names both.
  if (ResourceManager != active) {
    dprintfx(D_ALWAYS, "The Resource Manager is defined on %1$s, but is unusable\n", ResourceManager.c_str());
    dprintfx(D_ALWAYS, "Alternate Resource Manager is serving from %s\n", active);
    NewLine();
  } else {
    dprintfx(D_ALWAYS, "The Resource Manager is defined on %1$s\n\n", active);
  }

  int submit_only = 0, absent = 0;
  string active_name(active);
  auto isAbsent = [&](MACH_STATUS_SUMMARY* r) {
    // The host of the active resource manager is not called absent even if it sent no record,
    // since it is evidently serving. Submit-only machines are listed separately above.
    return !r->submit_only && !r->resd_present && Machine::nameCompare(string(r->name), active_name) != 0;
  };
  // The rows are counted before anything is printed, because the headings depend on the number.
  for (int i = 0; ms != nullptr && ms[i] != nullptr; i++) {
    if (ms[i]->submit_only) submit_only++;
    if (isAbsent(ms[i])) absent++;
  }
  if (submit_only > 0) {
    if (submit_only == 1) {
      dprintfx(f, 17, 78, "The following machine is marked SUBMIT_ONLY\n");
    } else {
      dprintfx(f, 17, 79, "The following machines are marked SUBMIT_ONLY\n");
    }
    // No null test for ms is needed here: a count above 0 can only come from a non-null array.
    for (int i = 0; ms[i] != nullptr; i++) {
      if (ms[i]->submit_only) dprintfx(f, 17, 6, "%1$s\n", ms[i]->name);
    }
    NewLine();
  }
  if (absent > 0) {
    if (absent == 1) {
      dprintfx(f, 17, 80, "The following machine is absent\n");
    } else {
      dprintfx(f, 17, 81, "The following %1$d machines are marked absent\n", absent);
    }
    // Repeats the same test as the count, so the names printed match the number in the heading.
    for (int i = 0; ms[i] != nullptr; i++) {
      if (isAbsent(ms[i])) dprintfx(f, 17, 6, "%1$s\n", ms[i]->name);
    }
    NewLine();
  } else {
    dprintfx(f, 17, 2, "All machines on the machine_list are present.\n");
  }
  if (non_admin.size() > 0) {
    NewLine();
    if (non_admin.size() == 1) {
      dprintfx(f, 17, 83, "The following machine is present, but not on the machine_list.\n");
    } else {
      dprintfx(f, 17, 84, "The following %1$d machines are present, but not on the machine_list.\n",
               non_admin.size());
    }
    for (int i = 0; i < non_admin.size(); i++) dprintfx(f, 17, 6, "%1$s\n", non_admin[i].c_str());
  }
}

// Frees both tables; either may be null. The arch/opsys rows are counted by cur_len, so 'ao' must
// be the table that was filled last.
void FreeSummaries(MACH_STATUS_SUMMARY** ms, ARCH_OPSYS_SUMMARY** ao) {
  for (int i = 0; ao != nullptr && i < cur_len; i++) {
    if (ao[i] == nullptr) continue;
    free(ao[i]->arch_opsys);
    free(ao[i]);
    ao[i] = nullptr;
  }
  free(ao);
  // With the count and the started mark back at 0, the next machine counted begins a new table.
  cur_len = 0;
  ao_started = 0;
  for (int i = 0; ms != nullptr && ms[i] != nullptr; i++) {
    free(ms[i]->name);
    free(ms[i]);
  }
  free(ms);
  // Needed because a later summary could be allocated at the same address and would then be taken
  // for the one already indexed.
  summary_index.clear();
}

}  // namespace mvrstatus
