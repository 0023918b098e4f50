// Main flow of the machine status command.
#include "commands/mvrstatus/status_main.h"

#include <nl_types.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "commands/cmdutil_platform.h"
#include "commands/mvrstatus/cluster_view.h"
#include "commands/mvrstatus/group_view.h"
#include "commands/mvrstatus/machine_listings.h"
#include "commands/mvrstatus/machine_records.h"
#include "commands/mvrstatus/standard_lines.h"
#include "commands/mvrstatus/status_categories.h"
#include "h/mvr_api.h"
#include "h/mvr_api_process.h"
#include "lib/api/common/mv_error.h"
#include "lib/api/common/mv_getopt.h"
#include "lib/api/common/version.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_config.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

// The catalogue handle of the current default printer and the query-side
// process object, visible to the platform library.
nl_catd catd = reinterpret_cast<nl_catd>(-1);
ResourceManagerApiProcess* api_process = nullptr;

// Set when the process ends after the command: the interface is then not
// closed (its configuration and model go with the process), only kept
// reachable here (a global the compiler keeps, so that a leak checker at
// the process's end still finds it).
namespace mvrstatus {

bool leave_to_exit = false;
mvr_resmgr_handle_t* left_handle = nullptr;
// The short machine listing, its records and summary, left the same way.
void* left_listing = nullptr;

namespace {

const char kUsage[] =
    "%1$s: Usage: mvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-f category_list] [-r "
    "category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n";

// The extended help after its usage line, one line each; every line is
// printed indented by 16 blanks, the category lines where the marker is.
const char* const kHelpLines[] = {
    "",
    "Options:",
    "",
    "-?  Provides a short usage message.",
    "",
    "-H  Provides extended help information.",
    "",
    "-v  Outputs the name of the command, release number, service level,",
    "service level date, and operating system used to build the command.",
    "",
    "-W  Specifies that the width of columns in tabular output will be",
    "increased to fit widest entry.",
    "",
    "-d  Displays the current list of regions and its region managers for",
    "the cluster.",
    "",
    "-R  Displays status of consumable resources associated with",
    "selected machines.",
    "",
    "-M  Displays status of MCMs associated with the selected machines.",
    "-l  Specifies that a long listing be generated for each machine for",
    "which status is requested.",
    "",
    "-a  Displays status of the the actual physical adapters on each machine.",
    "",
    "-L  Selects the level of detail to be displayed.",
    "",
    "-e  Displays energy coefficients of the cluster.",
    "",
    "-f category_list",
    "",
    "Specifies that a short listing consisting of fields specified in",
    "category list be generated for each machine for which status is",
    "requested. Each category that you specify must be preceded by",
    "a percent sign. This flag allows you to create a customized",
    "version of the standard mvrstatus listing. The category list is a",
    "blank delimited list and can be any combinations and permutations",
    "of the following categories:",
    "",
    "@CATEGORIES@",
    "",
    "-r category_list",
    "",
    "Specifies that a short raw listing consisting of fields",
    "specified in category list be generated for each machine for which",
    "status is requested. The supported categories of -r option are the",
    "same as those associated with the -f option.",
    "",
    "hostlist",
    "",
    "Is a blank-delimited list of machine names.",
    "",
    "NOTE: -e is mutually exclusive from all the other options.",
    "",
    "NOTE: -l, -f, -r, -R, -M options are mutually exclusive.",
    "",
    "NOTE: -L is mutually exclusive from -R, -F, -M, -a, -C, -P, -f, -r options.",
    "",
    "",
};
const char kHelpCategories[] = "@CATEGORIES@";
const char kHelpIndent[] = "                ";

// The whole extended help, a format with the program name as its argument.
string extendedHelp() {
  string out(kUsage);
  for (const char* line : kHelpLines) {
    if (strcmp(line, kHelpCategories) == 0) {
      out += statusCategoryHelp(kHelpIndent);
      continue;
    }
    out += kHelpIndent;
    out += line;
    out += "\n";
  }
  return out;
}

const char* prog() { return cmdutil_program_name(); }

Printer* stdout_printer = nullptr;
Printer* stderr_printer = nullptr;

void useStdout() {
  if (stdout_printer != nullptr) Printer::setDefPrinter(stdout_printer);
}

void levelMessage() {
  dprintfx(D_ALWAYS | D_CATALOG, 17, 85,
           "%1$s: 2512-290 No valid query level was specified. A valid query level is required with the -L "
           "option.\n",
           prog());
}

// A usage error: the short usage, status 1.
int usageError() {
  PrintUsage();
  return 1;
}

// The records built for the listing.
template <class T>
T** newRecords(int count) {
  T** records = static_cast<T**>(calloc(static_cast<size_t>(count) + 1, sizeof(T*)));
  if (records == nullptr) OutOfMemory();
  return records;
}

template <class T>
T* newRecord() {
  T* r = static_cast<T*>(calloc(1, sizeof(T)));
  if (r == nullptr) OutOfMemory();
  return r;
}

// What frees the texts of each kind of record.
void freeTexts(MACH_STATUS_LONG* r) { FreeMachStatusLong(r); }
void freeTexts(ADAPTER_STATUS_LONG* r) { FreeAdapterStatusLong(r); }
void freeTexts(MACHINE_GROUP_STATUS_SHORT* r) { FreeMachineGroupStatusShort(r); }
void freeTexts(MACHINE_GROUP_STATUS_LONG* r) { FreeMachineGroupStatusLong(r); }
void freeTexts(CLUSTER_STATUS_SHORT* r) { FreeClusterStatusShort(r); }
void freeTexts(CLUSTER_STATUS_LONG* r) { FreeClusterStatusLong(r); }

// The records of one listing, in a null-terminated array of at most
// 'capacity'. Each record and its texts are freed with the list, whichever
// way the listing ends.
template <class T>
class Records {
 public:
  explicit Records(int capacity) : list_(newRecords<T>(capacity)), capacity_(capacity) {}
  ~Records() {
    for (int i = 0; i < built_; i++) {
      freeTexts(list_[i]);
      free(list_[i]);
    }
    free(list_);
  }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // A new zeroed record at the end of the list.
  T* add() {
    if (built_ >= capacity_) OutOfMemory();
    T* r = newRecord<T>();
    list_[built_++] = r;
    return r;
  }
  T** list() { return list_; }
  int size() const { return built_; }
  T* operator[](int i) { return list_[i]; }

 private:
  T** list_;
  int capacity_;
  int built_ = 0;
};

int countObjects(mvr_element_t** objects) {
  int n = 0;
  for (mvr_element_t** p = objects; p != nullptr && *p != nullptr; p++) n++;
  return n;
}

template <class T>
T* objectAs(mvr_element_t* o) {
  return dynamic_cast<T*>(static_cast<Element*>(o));
}

void explainAndFree(mvr_element_t*& err) {
  MvError* e = static_cast<MvError*>(err);
  if (e != nullptr) {
    e->explain(D_ALWAYS);
    delete e;
  }
  err = nullptr;
}

// The open interface and the one query handle every query reuses. An
// early return closes them too, so no run leaves the model behind.
struct QuerySession {
  mvr_resmgr_handle_t* rm_handle = nullptr;
  mvr_query_handle_t* q_handle = nullptr;

  QuerySession() = default;
  QuerySession(const QuerySession&) = delete;
  QuerySession& operator=(const QuerySession&) = delete;
  ~QuerySession() { close(); }

  // Runs one query; -1 with '*objects' set on success, else the exit status
  // after the message. With a 'take', each object of the reply is handed to
  // it with 'arg' as it is read instead (mvr_query_get_each).
  // 'keep' (of 'keep_count' items), when given, names the only machine
  // items the listing reads (mvr_query_decode_only).
  int run(int type, int filter_type, char** filter_data, bool with_filter, mvr_element_t*** objects,
          void (*take)(mvr_element_t*, void*) = nullptr, void* arg = nullptr, const int* keep = nullptr,
          int keep_count = 0) {
    *objects = nullptr;
    mvr_element_t* err = nullptr;
    mvr_query_filter filter = {filter_type, filter_data};
    if (mvr_query_set(rm_handle, &q_handle, type, with_filter ? 1 : 0, with_filter ? &filter : nullptr, &err) !=
        MVR_API_OK) {
      explainAndFree(err);
      return 1;
    }
    if (keep != nullptr) mvr_query_decode_only(q_handle, keep, keep_count);
    int rc = take != nullptr
                 ? mvr_query_get_each(rm_handle, q_handle, MVR_QUERY_RESOURCE_MANAGER, nullptr, take, arg, &err)
                 : mvr_query_get_data(rm_handle, q_handle, MVR_QUERY_RESOURCE_MANAGER, nullptr, objects, &err);
    if (rc == MVR_API_COMM_ERROR) {
      delete static_cast<MvError*>(err);
      dprintfx(D_ALWAYS | D_CATALOG, 17, 113,
               "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", prog(),
               "Morv_resource_mgr", currentResmgrHost());
      return 1;
    }
    if (rc != MVR_API_OK) {
      explainAndFree(err);
      return 1;
    }
    return -1;
  }

  void close() {
    mvr_element_t* err = nullptr;
    if (q_handle != nullptr) mvr_query_free_data(rm_handle, &q_handle, &err);
    delete static_cast<MvError*>(err);
    err = nullptr;
    if (rm_handle != nullptr && leave_to_exit) {
      left_handle = rm_handle;
      rm_handle = nullptr;
    }
    if (rm_handle != nullptr) mvr_free_resmgr(&rm_handle, &err);
    delete static_cast<MvError*>(err);
    api_process = nullptr;
  }
};

// What a run keeps of the query results past the query's next run: the
// regions and the machines of no group, each with a reference, given back
// whichever way the run ends.
struct HeldResults {
  MvRegion** regions = nullptr;  // null-terminated
  Vector<MvMachine*> others{0, 5};

  HeldResults() = default;
  HeldResults(const HeldResults&) = delete;
  HeldResults& operator=(const HeldResults&) = delete;
  ~HeldResults() {
    for (int i = 0; i < others.size(); i++) others[i]->rel_ref("mvrstatus others");
    for (MvRegion** r = regions; r != nullptr && *r != nullptr; r++) (*r)->rel_ref("mvrstatus regions");
    free(regions);
  }
};

// The topology names of a machine for the -T filter.
bool inTopologyGroup(MvMachine* m, const string& group) {
  const struct {
    const char* prefix;
    int value;
  } parts[] = {{"supernode_", m->get_super_node()},
               {"segment_", m->get_super_segment()},
               {"shuffle_", m->get_shuffle_exchange_segment()},
               {"sector_", m->get_sector()}};
  for (const auto& p : parts) {
    if (p.value == -1) continue;
    if (group == formatted("%s%03d", p.prefix, p.value)) return true;
  }
  return false;
}

// Footnotes of the consumable-resource listing.
void resourceFootnotes() {
  bool first = true;
  auto note = [&first](int set_flag, int number, const char* text) {
    if (!set_flag) return;
    if (first) NewLine();
    first = false;
    dprintfx(D_ALWAYS | D_CATALOG, 17, number, "%s", text);
  };
  note(resources_from_startd, 114,
       "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
  note(resource_generated, 154, "Resources with \"<\" appended to their names were created automatically.\n");
  note(some_startd_is_down, 112, "Morv_startd daemons of machines with \"#\" appended to their names are down.\n");
}

void notConfigured(const char* what) {
  dprintfx(D_ALWAYS | D_CATALOG, 17, 209,
           "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n", prog(), what);
}

// Whether the listing is one of the short machine listings: one record a
// machine, sorted, then printed.
bool isShortListing(DisplayFormat d) {
  return d == STATUS_SHORT_FORMAT || d == STATUS_USER_F_FORMAT || d == STATUS_USER_R_FORMAT ||
         d == STATUS_MACH_RES_FORMAT || d == STATUS_MACH_MCM_FORMAT;
}

// The machine items the short listings read (their record, the topology
// filter of -T and the summary); the reply's other items are read past.
const int kShortListingItems[] = {
    MV_VarConfigName,      MV_VarArchitecture,     MV_VarOpSys,           MV_VarStartdState,
    MV_VarCustomMetric,    MV_VarKeyboardIdle,     MV_VarStartdRunning,   MV_VarSuperNode,
    MV_VarSuperSegment,    MV_VarShuffleExchangeSegment, MV_VarSector,    MV_VarDisk,
    MV_VarLoadAverage,     MV_VarCpus,             MV_VarRealMemory,      MV_VarSwapSpace,
    MV_VarScheddState,     MV_VarScheddTotalJobs,  MV_VarScheddRunning,   MV_VarScheddPending,
    MV_VarScheddStarting,  MV_VarScheddRemovePending, MV_VarMachineRSetSupportType,
};
const int kShortListingItemCount = static_cast<int>(sizeof kShortListingItems / sizeof kShortListingItems[0]);

// A short machine listing built while the reply is read: each machine is
// made into its record (and counted into the summary) as soon as it is
// decoded, then given back, so the command never holds the reply's
// machines, only the records. The records and their texts live in one
// arena, given back block by block with the listing, whichever way the
// command ends.
class ShortListing {
 public:
  ShortListing(StatusOptions& o, int roll_call) : o_(o), roll_call_(roll_call) {
    // The standard table of a large cluster's every machine: its lines and
    // the summary's counts are made on a second thread as the reply is
    // read; the summary's rows there too while the request is sent, unless
    // the process models machines (they are looked up for the rows).
    MvCluster* c = MvConfig::this_cluster;
    Vector<string>* configured = c != nullptr ? c->get_machine_list() : nullptr;
    if (o.display_choice == STATUS_SHORT_FORMAT && !W_option && !T_option && o.hostlist == nullptr &&
        configured != nullptr && configured->size() >= kLinesAheadFrom) {
      const bool rows_there = roll_call_ && MvMachine::machine_count() == 0;
      if (roll_call_ && !rows_there) summary = CreateMachStatusSummary(c);
      init_default_disp_recs();  // the widths the lines are made at
      // The records in one piece of memory, whose pages the other thread
      // makes present first.
      arena_.reserve(static_cast<size_t>(configured->size()) * kRecordBytes);
      lines.reset(new StandardLines(rows_there ? c : nullptr, roll_call_ ? &summary : nullptr, &arch_opsys,
                                    &non_admin_machines, [this] { arena_.populate(); }));
      if (lines->start()) return;
      lines.reset();
    }
    if (roll_call_ && summary == nullptr) summary = CreateMachStatusSummary(c);
  }
  ~ShortListing() {
    // The other thread is done with the records and the summary first; the
    // records and their texts go with the arena's blocks.
    lines.reset();
    if (roll_call_) FreeSummaries(summary, arch_opsys);
  }
  ShortListing(const ShortListing&) = delete;
  ShortListing& operator=(const ShortListing&) = delete;

  // The query's taker: 'arg' is the listing.
  static void take(mvr_element_t* object, void* arg) { static_cast<ShortListing*>(arg)->add(object); }

  int objects = 0;  // objects the reply held
  std::vector<MACH_STATUS_SHORT*> records;
  MACH_STATUS_SUMMARY** summary = nullptr;
  ARCH_OPSYS_SUMMARY** arch_opsys = nullptr;
  Vector<string> non_admin_machines{0, 5};
  string cluster_name;
  // The standard table's lines, when they are made while the reply is
  // read; finished once the reply is read.
  std::unique_ptr<StandardLines> lines;

 private:
  void add(mvr_element_t* object) {
    objects++;
    MvMachine* m = objectAs<MvMachine>(object);
    if (m != nullptr && !(T_option && !inTopologyGroup(m, *o_.super_group))) {
      MACH_STATUS_SHORT* rec = static_cast<MACH_STATUS_SHORT*>(arena_.allocate(sizeof(MACH_STATUS_SHORT)));
      records.push_back(rec);
      CreateMachStatusShort(m, rec, cluster_name, &arena_);
      if (lines != nullptr) {
        lines->add(rec);
      } else if (roll_call_) {
        UpdateMachStatusSummary(rec, summary, non_admin_machines);
        if (AppendToArchOpsysSummary(m, &arch_opsys) != 0) {
          if (Cmd_Debug) dprintfx(D_ALWAYS, "Error encountered in creating mvrstatus summary table. Exiting\n");
          mvr_free_object(object);
          InternalErrors();
        }
      }
    }
    mvr_free_object(object);
  }

  // The arena's bytes a machine: its record and a name of up to 15
  // characters (a longer one goes to the arena's other blocks).
  static const size_t kRecordBytes = (sizeof(MACH_STATUS_SHORT) + 15) / 16 * 16 + 16;
  // Configured machines from which the lines are made on a second thread
  // (below, starting it costs more than it saves).
  static const int kLinesAheadFrom = 2048;

  StatusOptions& o_;
  int roll_call_;
  RecordArena arena_;  // the records and their texts
};

// The machine level's long and adapter listings, one machine at a time.
// Returns the exit status.
int machineLevel(StatusOptions& o, QuerySession& q, mvr_element_t** objects, MvRegion** regions) {
  string cluster_name;
  MvCluster* cluster = MvConfig::this_cluster;
  int n = countObjects(objects);
  DisplayFormat d = o.display_choice;

  if (d == STATUS_LONG_FORMAT) {
    for (int i = 0; i < n; i++) {
      MvMachine* m = objectAs<MvMachine>(objects[i]);
      if (m == nullptr) continue;
      MvRegion* region = nullptr;
      for (MvRegion** r = regions; r != nullptr && *r != nullptr && region == nullptr; r++) {
        string mgr;
        (*r)->get_activeRegMgr(mgr);
        if (m->nameCompare(mgr) == 0) region = *r;
      }
      DisplayLongFormat(nullptr);
      Records<MACH_STATUS_LONG> rec(1);
      CreateMachStatusLong(m, rec.add(), cluster_name, cluster, region, q.rm_handle);
      DisplayLongFormat(rec[0]);
    }
    return get_rc();
  }
  if (d == STATUS_ADAPTER_LONG_FORMAT) {
    for (int i = 0; i < n; i++) {
      MvMachine* m = objectAs<MvMachine>(objects[i]);
      if (m == nullptr) continue;
      DisplayAdapterLongFormat(nullptr);
      Records<ADAPTER_STATUS_LONG> rec(1);
      CreateAdapterStatusLong(m, rec.add());
      DisplayAdapterLongFormat(rec[0]);
    }
    return get_rc();
  }
  return get_rc();
}

// The short machine listings: sort, listing and summary of the records
// built while the reply was read. Returns the exit status.
int machineShortLevel(StatusOptions& o, ShortListing& listing, int RollCall) {
  // The other thread is done with the summary and the lines first.
  StandardLines* lines = listing.lines.get();
  if (lines != nullptr) {
    lines->finish();
    if (lines->countFailed()) {
      if (Cmd_Debug) dprintfx(D_ALWAYS, "Error encountered in creating mvrstatus summary table. Exiting\n");
      InternalErrors();
    }
  }
  MvCluster* cluster = MvConfig::this_cluster;
  DisplayFormat d = o.display_choice;
  MACH_STATUS_SUMMARY** summary = listing.summary;
  ARCH_OPSYS_SUMMARY** arch_opsys = listing.arch_opsys;
  Vector<string>& non_admin_machines = listing.non_admin_machines;
  string& cluster_name = listing.cluster_name;
  const int built = static_cast<int>(listing.records.size());
  listing.records.push_back(nullptr);  // the list ends with a null, as the listings expect
  MACH_STATUS_SHORT** records = listing.records.data();
  // The other thread merged the records into the sort's order as they
  // came, when they came in a few runs in that order.
  if (!T_option && (lines == nullptr || !lines->sorted(records, built)))
    qsort(records, static_cast<size_t>(built), sizeof *records, Name_Comp);

  bool printed = false;
  switch (d) {
    case STATUS_SHORT_FORMAT:
      if (!T_option) Set_ShortFormat_Flags(records, built);
      init_default_disp_recs();
      if (W_option) {
        for (int i = 0; i < built; i++) DisplayShortFormat(SHOW_SIZING, records[i]);
      }
      holdLines();
      if (built > 0) DisplayShortFormat(SHOW_HEADER, nullptr);  // before the first row only
      if (lines == nullptr || !lines->print(records, built)) {
        for (int i = 0; i < built; i++) DisplayShortFormat(SHOW_INFO, records[i]);
      }
      releaseLines();
      printed = true;
      break;
    case STATUS_USER_F_FORMAT:
      Set_F_FORMAT_Flags(records, built);
      init_default_disp_recs();
      if (W_option) {
        for (int i = 0; i < built; i++) {
          DisplayUser_F_Format(SHOW_SIZING, o.format_list, o.format_list_size, records[i]);
        }
      }
      holdLines();
      DisplayUser_F_Format(SHOW_HEADER, o.format_list, o.format_list_size, nullptr);
      for (int i = 0; i < built; i++) DisplayUser_F_Format(SHOW_INFO, o.format_list, o.format_list_size, records[i]);
      releaseLines();
      printed = true;
      break;
    case STATUS_USER_R_FORMAT:
      DisplayUser_R_Format(o.format_list, o.format_list_size, nullptr);
      for (int i = 0; i < built; i++) DisplayUser_R_Format(o.format_list, o.format_list_size, records[i]);
      printed = true;
      break;
    case STATUS_MACH_RES_FORMAT: {
      init_default_disp_recs();
      bool any = false;
      for (int i = 0; i < built && !any; i++) any = records[i]->consumable_res != nullptr;
      if (!any) {
        notConfigured("consumable resources");
        break;
      }
      if (W_option) {
        for (int i = 0; i < built; i++) DisplayMachineResourceFormat(SHOW_SIZING, records[i]);
      }
      DisplayMachineResourceFormat(SHOW_HEADER, nullptr);
      DisplayMachineResourceFormat(SHOW_SEPARATOR, nullptr);
      for (int i = 0; i < built; i++) {
        DisplayMachineResourceFormat(SHOW_INFO, records[i]);
        if (records[i]->startd_avail == 0) some_startd_is_down = 1;
      }
      resourceFootnotes();
      printed = true;
      break;
    }
    case STATUS_MACH_MCM_FORMAT: {
      bool any = false;
      for (int i = 0; i < built && !any; i++) any = records[i]->mcms != nullptr && records[i]->mcms[0] != '\0';
      if (!any) {
        notConfigured("MCMs");
        break;
      }
      DisplayMCMFormat(nullptr);
      for (int i = 0; i < built; i++) DisplayMCMFormat(records[i]);
      printed = true;
      break;
    }
    default:
      break;
  }
  if (RollCall && printed) {
    NewLine();
    DisplaySummary(summary, arch_opsys, non_admin_machines, cluster_name, cluster);
  }
  return get_rc();
}

}  // namespace

StatusOptions::~StatusOptions() {
  FreeStrings(hostlist);
  delete super_group;
}

void PrintUsage() {
  useStdout();
  dprintfx(D_ALWAYS, kUsage, prog());
}

void PrintExtendedUsage() {
  useStdout();
  string help = extendedHelp();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  dprintfx(D_ALWAYS, help.c_str(), prog());
#pragma GCC diagnostic pop
}

int flagIncompatibility(const char* current_option, const char* incompatible_options) {
  dprintfx(D_ALWAYS | D_CATALOG, 1, 32,
           "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n", prog(),
           current_option, incompatible_options);
  return usageError();
}

int Name_Comp(const void* p1, const void* p2) {
  const MACH_STATUS_SHORT* a = *static_cast<MACH_STATUS_SHORT* const*>(p1);
  const MACH_STATUS_SHORT* b = *static_cast<MACH_STATUS_SHORT* const*>(p2);
  const char* keys[3][2] = {{a->arch, b->arch}, {a->op_sys, b->op_sys}, {a->name, b->name}};
  for (auto& k : keys) {
    if (k[0] == nullptr || k[1] == nullptr) continue;
    int c = strcmp(k[0], k[1]);
    if (c != 0) return c;
  }
  return 0;
}

void InitialLevel(StatusOptions& o) {
  o.query_level = CLUSTER_LEVEL;
  initialQueryLevel(o.query_level);
  if (o.query_level == ACROSS_SUPER_LEVEL || o.query_level == SUPER_LEVEL) o.display_choice = STATUS_SUPER_FORMAT;
}

int FirstPass(int argc, char** argv, StatusOptions& o) {
  MvGetOpt opt(argc, argv, "?HvL:");
  if (opt.check_valid_optlist() != 0) return usageError();
  for (int c = opt.next(); c != MvGetOpt::END; c = opt.next()) {
    switch (c) {
      case '?':
        PrintUsage();
        return 0;
      case 'H':
        PrintExtendedUsage();
        return 0;
      case 'v':
        useStdout();
        printVersionLine(prog());
        return 0;
      case 'L': {
        char** words = opt.list();
        char** cursor = words;
        QueryLevel level = o.query_level;
        int rc = parseQueryLevel(words != nullptr ? &cursor : nullptr, level);
        MvGetOpt::freelist(words);
        if (rc != 0) {
          levelMessage();
          return 1;
        }
        o.query_level = level;
        o.L_option = 1;
        if (level == ACROSS_SUPER_LEVEL || level == SUPER_LEVEL) o.display_choice = STATUS_SUPER_FORMAT;
        break;
      }
      default:
        break;  // the second pass reads the rest
    }
  }
  return -1;
}

int SecondPass(int argc, char** argv, StatusOptions& o) {
  MvGetOpt opt(argc, argv, "DdlaRMr!%f!%h^e^WL^T:");
  if (opt.check_valid_optlist() != 0) return usageError();
  int bare_runs = 0;
  for (int c = opt.next(); c != MvGetOpt::END; c = opt.next()) {
    switch (c) {
      case 'D':
        Cmd_Debug = 1;
        break;
      case 'W':
        W_option = 1;
        break;
      case 'd':
        if (o.l_option || o.a_option || o.L_option || o.f_option || o.r_option || o.R_option || o.M_option ||
            o.h_option) {
          return flagIncompatibility("-d", "-l, -a, -f, -r, -M, -R, -h, -L");
        }
        o.d_option = 1;
        o.query_level = MACHINE_LEVEL;
        o.display_choice = STATUS_REGION_MGR_FORMAT;
        break;
      case 'l':
        if (o.f_option || o.a_option || o.r_option || o.d_option || o.R_option || o.M_option) {
          return flagIncompatibility("-l", "-f, -r, -R, -M, -d, -a");
        }
        o.l_option = 1;
        o.display_choice = STATUS_LONG_FORMAT;
        break;
      case 'a':
        if (o.l_option || o.f_option || o.L_option || o.r_option || o.d_option || o.R_option || o.M_option) {
          return flagIncompatibility("-a", "-l, -f, -r, -R, -M, -d, -L");
        }
        o.a_option = 1;
        o.query_level = MACHINE_LEVEL;
        o.display_choice = STATUS_ADAPTER_LONG_FORMAT;
        break;
      case 'R':
        if (o.l_option || o.a_option || o.L_option || o.f_option || o.r_option || o.d_option || o.M_option) {
          return flagIncompatibility("-R", "-f, -r, -l, -a, -M, -d, -L");
        }
        o.R_option = 1;
        o.query_level = MACHINE_LEVEL;
        o.display_choice = STATUS_MACH_RES_FORMAT;
        break;
      case 'M':
        if (o.l_option || o.a_option || o.L_option || o.f_option || o.r_option || o.d_option) {
          return flagIncompatibility("-M", "-f, -r, -l, -a, -d, -L");
        }
        o.M_option = 1;
        o.query_level = MACHINE_LEVEL;
        o.display_choice = STATUS_MACH_MCM_FORMAT;
        break;
      case 'f':
      case 'r': {
        bool is_f = c == 'f';
        if (is_f && (o.l_option || o.a_option || o.L_option || o.r_option || o.d_option || o.R_option || o.M_option)) {
          return flagIncompatibility("-f", "-r, -l, -a, -R, -M, -d, -L");
        }
        if (!is_f && (o.l_option || o.a_option || o.L_option || o.f_option || o.d_option || o.R_option || o.M_option)) {
          return flagIncompatibility("-r", "-f, -l, -R, -M, -d, -a, -L");
        }
        char** words = opt.list();
        int rc = -1;
        o.format_list_size = 0;
        if (words != nullptr) {
          char** cursor = words;
          rc = GetUserFormatList(&cursor, o.format_list, &o.format_list_size);
        }
        MvGetOpt::freelist(words);
        if (o.format_list_size == 0) {
          dprintfx(D_ALWAYS | D_CATALOG, 17, 89,
                   "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                   prog());
          return usageError();
        }
        if (rc != 0) return usageError();
        if (is_f) {
          o.f_option = 1;
          o.display_choice = STATUS_USER_F_FORMAT;
        } else {
          o.r_option = 1;
          o.display_choice = STATUS_USER_R_FORMAT;
        }
        o.query_level = MACHINE_LEVEL;
        break;
      }
      case 'h': {
        if (o.d_option) return flagIncompatibility("-h", "-d");
        o.h_option = 1;
        char** words = opt.list();
        if (words != nullptr) {
          char** cursor = words;
          char** hosts = GetHosts(&cursor, 0);
          FreeStrings(o.hostlist);
          o.hostlist = hosts;
        }
        MvGetOpt::freelist(words);
        break;
      }
      case MvGetOpt::BARE_WORDS: {
        char** words = opt.list();
        if (o.h_option) {
          MvGetOpt::freelist(words);
          break;
        }
        if (++bare_runs > 1) {
          MvGetOpt::freelist(words);
          return usageError();
        }
        if (words != nullptr) {
          char** cursor = words;
          char** hosts = GetHosts(&cursor, 0);
          FreeStrings(o.hostlist);
          o.hostlist = hosts;
        }
        MvGetOpt::freelist(words);
        break;
      }
      case 'e':
        o.e_option = 1;
        o.query_level = CLUSTER_LEVEL;
        break;
      case 'L':
        break;  // read by the first pass
      case 'T': {
        if (o.l_option || o.a_option || o.L_option || o.f_option || o.r_option || o.R_option || o.M_option ||
            o.h_option) {
          return flagIncompatibility("-T", "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L");
        }
        const char* group = opt.value();
        if (group == nullptr || group[0] == '\0') {
          dprintfx(D_ALWAYS | D_CATALOG, 17, 158,
                   "%1$s: 2512-307 No valid topology group was specified. A valid topology group is required "
                   "with the -T option.\n",
                   prog());
          return 1;
        }
        T_option = 1;
        delete o.super_group;
        o.super_group = new string(group);
        o.query_level = MACHINE_LEVEL;
        break;
      }
      default:
        return usageError();
    }
  }
  if (o.e_option && (o.a_option || o.l_option || o.L_option || o.M_option || o.h_option || o.R_option ||
                     o.d_option || o.f_option || o.r_option || T_option || o.hostlist != nullptr)) {
    return flagIncompatibility("-e", "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L");
  }
  return -1;
}

namespace {

Printer* makePrinter(PrinterObj* out, DebugFlags_t mask) {
  Printer* p = new Printer(out, mask);
  p->get_ref("mvrstatus");
  p->catalog("morv.cat", MyName, 0);
  return p;
}

void releasePrinters() {
  Printer::setDefPrinter(nullptr);
  if (stdout_printer != nullptr) stdout_printer->rel_ref("mvrstatus");
  if (stderr_printer != nullptr) stderr_printer->rel_ref("mvrstatus");
  stdout_printer = stderr_printer = nullptr;
}

// Everything after the printers are built; returns the exit status.
int run(int argc, char** argv) {
  if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
    dprintfx(D_ALWAYS | D_CATALOG, 17, 90,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             prog());
    return 1;
  }
  StatusOptions o;
  InitialLevel(o);
  int rc = FirstPass(argc, argv, o);
  if (rc >= 0) return rc;

  QuerySession q;
  mvr_element_t* err = nullptr;
  // Every machine shown comes from the resource manager's reply: no object
  // per configured machine is built.
  mvr_set_model_scope(MVR_MODEL_CLUSTER);
  if (mvr_init_resmgr(MVR_API_VERSION, &q.rm_handle, &err) != MVR_API_OK) {
    explainAndFree(err);
    return 1;
  }
  api_process = ResourceManagerApiProcess::theResourceManagerApiProcess;
  MvCluster* cluster = MvConfig::this_cluster;
  if (cluster == nullptr) {
    dprintfx(D_ALWAYS | D_CATALOG, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", prog());
    return 1;
  }
  ResourceManager = cluster->get_primary_resd();
  if (ResourceManager.length() == 0) {
    dprintfx(D_ALWAYS, "%1$s: The resource manager is not defined in the Morvane configuration file.\n", prog());
    return 1;
  }
  setActiveResd(ResourceManager.c_str());

  rc = SecondPass(argc, argv, o);
  if (rc >= 0) return rc;

  QueryLevel level = o.query_level;
  DisplayFormat d = o.display_choice;
  int RollCall = (d == STATUS_SHORT_FORMAT || d == STATUS_USER_F_FORMAT) && o.hostlist == nullptr &&
                         level == MACHINE_LEVEL && !T_option
                     ? 1
                     : 0;

  // Regions first: for -d, for the cluster level and for the long machine
  // listing (the region of each active region manager). The regions stay
  // the query's until it runs again, so they are kept with a reference.
  HeldResults held;
  MvRegion**& regions = held.regions;
  int region_count = 0;
  if (o.d_option || level == CLUSTER_LEVEL || (o.l_option && level == MACHINE_LEVEL)) {
    mvr_element_t** objects = nullptr;
    rc = q.run(MVR_REGIONS_QUERY, 0, nullptr, false, &objects);
    if (rc >= 0) return rc;
    region_count = countObjects(objects);
    if (objects != nullptr) {
      regions = static_cast<MvRegion**>(calloc(static_cast<size_t>(region_count) + 1, sizeof(MvRegion*)));
      if (regions == nullptr) OutOfMemory();
      int k = 0;
      for (int i = 0; i < region_count; i++) {
        MvRegion* r = objectAs<MvRegion>(objects[i]);
        if (r == nullptr) continue;
        r->get_ref("mvrstatus regions");
        regions[k++] = r;
      }
    }
    if (o.d_option) {
      useStdout();
      if (regions == nullptr) {
        dprintfx(D_ALWAYS | D_CATALOG, 17, 254, "%1$s: There is currently no region status to report.\n", prog());
      } else {
        for (int i = 0; regions[i] != nullptr; i++) {
          string name, mgr;
          regions[i]->get_name(name);
          regions[i]->get_activeRegMgr(mgr);
          REGION_STATUS status = {strdupx(name.c_str()), strdupx(mgr.c_str())};
          DisplayRegionFormat(&status);
          free(status.name);
          free(status.active_region_mgr);
        }
      }
      q.close();
      return get_rc();
    }
  }

  // Machines of no group, for the short machine-group listing.
  Vector<MvMachine*>& othermachines_vector = held.others;
  char others_word[] = "others";
  char* others_list[] = {others_word, nullptr};
  mvr_element_t** objects = nullptr;
  if (level == MACHINE_GROUP_LEVEL && o.hostlist == nullptr && d == STATUS_SHORT_FORMAT) {
    rc = q.run(MVR_MACHINES_QUERY, MVR_QUERY_HOST, others_list, true, &objects);
    if (rc >= 0) return rc;
    for (mvr_element_t** p = objects; p != nullptr && *p != nullptr; p++) {
      MvMachine* m = objectAs<MvMachine>(*p);
      if (m == nullptr) continue;
      m->get_ref("mvrstatus others");  // kept past the next run of the query
      othermachines_vector.insert(m);
    }
  }

  std::unique_ptr<ShortListing> short_listing;
  switch (level) {
    case CLUSTER_LEVEL:
      rc = o.e_option ? q.run(MVR_CLUSTER_QUERY, MVR_QUERY_ENERGY, nullptr, true, &objects)
                      : q.run(MVR_CLUSTER_QUERY, 0, nullptr, false, &objects);
      break;
    case MACHINE_GROUP_LEVEL:
      rc = o.hostlist != nullptr ? q.run(MVR_MACHINE_GROUP_QUERY, MVR_QUERY_HOST, o.hostlist, true, &objects)
                                 : q.run(MVR_MACHINE_GROUP_QUERY, 0, nullptr, false, &objects);
      break;
    case MACHINE_LEVEL:
      if (isShortListing(d)) {
        short_listing.reset(new ShortListing(o, RollCall));
        rc = o.hostlist != nullptr ? q.run(MVR_MACHINES_QUERY, MVR_QUERY_HOST, o.hostlist, true, &objects,
                                           &ShortListing::take, short_listing.get(), kShortListingItems,
                                           kShortListingItemCount)
                                   : q.run(MVR_MACHINES_QUERY, 0, nullptr, false, &objects, &ShortListing::take,
                                           short_listing.get(), kShortListingItems, kShortListingItemCount);
        break;
      }
      rc = o.hostlist != nullptr ? q.run(MVR_MACHINES_QUERY, MVR_QUERY_HOST, o.hostlist, true, &objects)
                                 : q.run(MVR_MACHINES_QUERY, 0, nullptr, false, &objects);
      break;
    case ACROSS_SUPER_LEVEL:
      rc = q.run(MVR_ACROSS_SUPERNODE_QUERY, 0, nullptr, false, &objects);
      break;
    case SUPER_LEVEL:
      rc = q.run(MVR_SUPERNODE_QUERY, 0, nullptr, false, &objects);
      break;
  }
  if (rc >= 0) return rc;

  useStdout();
  int n = short_listing != nullptr ? short_listing->objects : countObjects(objects);
  if (n == 0 && othermachines_vector.size() == 0) {
    dprintfx(D_ALWAYS | D_CATALOG, 17, 5, "%1$s: There is currently no machine status to report.\n", prog());
    q.close();
    return get_rc();
  }

  string cluster_name;
  if (level == CLUSTER_LEVEL && d == STATUS_SHORT_FORMAT) {
    init_default_cluster_disp_recs();
    if (o.e_option) {
      DisplayEnergyCoeffsStatusShort(SHOW_HEADER, nullptr);
    } else {
      DisplayClusterShortFormat(SHOW_HEADER, nullptr);
    }
    for (int i = 0; i < n; i++) {
      MvCluster* c = objectAs<MvCluster>(objects[i]);
      if (c == nullptr) continue;
      if (o.e_option) {
        ENERGY_COEFFS_STATUS rec;
        CreateEnergyCoeffsStatusShort(c, &rec, cluster_name);
        DisplayEnergyCoeffsStatusShort(SHOW_INFO, &rec);
      } else {
        Records<CLUSTER_STATUS_SHORT> rec(1);
        CreateClusterStatusShort(c, rec.add(), cluster_name, regions, q.rm_handle);
        DisplayClusterShortFormat(SHOW_INFO, rec[0]);
      }
    }
  } else if (level == CLUSTER_LEVEL && d == STATUS_LONG_FORMAT) {
    init_default_cluster_disp_recs();
    Records<CLUSTER_STATUS_LONG> records(n);
    for (int i = 0; i < n; i++) {
      MvCluster* c = objectAs<MvCluster>(objects[i]);
      if (c == nullptr) continue;
      CreateClusterStatusLong(c, records.add(), cluster_name, q.rm_handle);
    }
    const int built = records.size();
    if (W_option) {
      for (int i = 0; i < built; i++) DisplayClusterLongFormat(SHOW_SIZING, records[i], regions);
    }
    for (int i = 0; i < built; i++) DisplayClusterLongFormat(SHOW_INFO, records[i], regions);
  } else if (level == MACHINE_GROUP_LEVEL && d == STATUS_SHORT_FORMAT) {
    Records<MACHINE_GROUP_STATUS_SHORT> records(n + 1);
    for (int i = 0; i < n; i++) {
      MvMachineGroup* g = objectAs<MvMachineGroup>(objects[i]);
      if (g == nullptr) continue;
      CreateMachineGroupStatusShort(g, records.add(), q.rm_handle);
    }
    if (othermachines_vector.size() > 0) {
      CreateMachineGroupStatusShort(othermachines_vector, records.add(), q.rm_handle);
    }
    const int built = records.size();
    init_default_machine_group_disp_recs();
    if (W_option) {
      for (int i = 0; i < built; i++) DisplayMachineGroupShortFormat(SHOW_SIZING, records[i]);
    }
    DisplayMachineGroupShortFormat(SHOW_HEADER, nullptr);
    for (int i = 0; i < built; i++) DisplayMachineGroupShortFormat(SHOW_INFO, records[i]);
  } else if (level == MACHINE_GROUP_LEVEL && d == STATUS_LONG_FORMAT) {
    for (int i = 0; i < n; i++) {
      MvMachineGroup* g = objectAs<MvMachineGroup>(objects[i]);
      if (g == nullptr) continue;
      DisplayMachineGroupLongFormat(nullptr);
      Records<MACHINE_GROUP_STATUS_LONG> rec(1);
      CreateMachineGroupStatusLong(g, rec.add(), q.rm_handle);
      DisplayMachineGroupLongFormat(rec[0]);
    }
  } else if (level == MACHINE_LEVEL) {
    rc = short_listing != nullptr ? machineShortLevel(o, *short_listing, RollCall) : machineLevel(o, q, objects, regions);
  } else if ((level == ACROSS_SUPER_LEVEL || level == SUPER_LEVEL) && d == STATUS_SUPER_FORMAT) {
    bool across = level == ACROSS_SUPER_LEVEL;
    SUPER_STATUS* S_Status[SUPER_NODE_SLOTS] = {nullptr};
    SUPER_STATUS* AS_Status[ACROSS_SUPER_ROWS][ACROSS_SUPER_SLOTS] = {{nullptr}};
    for (int i = 0; i < n; i++) {
      MvMachine* m = objectAs<MvMachine>(objects[i]);
      if (m == nullptr) continue;
      string state = m->get_startd_state();
      int counted = across ? CountAcrossSupernode(AS_Status, m->get_super_segment(), m->get_shuffle_exchange_segment(),
                                                  m->get_sector(), state.c_str())
                           : CountSupernode(S_Status, m->get_super_node(), state.c_str());
      if (counted != 0 && Cmd_Debug) {
        dprintfx(D_ALWAYS, "%s: machine %s has a topology number outside the table; not counted.\n", prog(),
                 m->getName().c_str());
      }
    }
    if (across) {
      init_default_across_supernode_disp_recs();
      for (int row = 0; row < ACROSS_SUPER_ROWS; row++) {
        DisplayAcrossSuperFormat(SHOW_HEADER, nullptr, row);
        for (int k = 0; k < ACROSS_SUPER_SLOTS; k++) {
          SUPER_STATUS* s = AS_Status[row][k];
          if (s != nullptr && s->group != nullptr && s->group[0] != '\0') DisplayAcrossSuperFormat(SHOW_INFO, s, row);
        }
        FreeSuperStatus(AS_Status[row], ACROSS_SUPER_SLOTS);
      }
    } else {
      init_default_supernode_disp_recs();
      DisplaySuperFormat(SHOW_HEADER, nullptr);
      for (int k = 0; k < SUPER_NODE_SLOTS; k++) {
        SUPER_STATUS* s = S_Status[k];
        if (s != nullptr && s->group != nullptr && s->group[0] != '\0') DisplaySuperFormat(SHOW_INFO, s);
      }
      FreeSuperStatus(S_Status, SUPER_NODE_SLOTS);
    }
  }

  if (leave_to_exit && short_listing != nullptr) {
    if (short_listing->lines != nullptr) short_listing->lines->finish();
    left_listing = short_listing.release();
  }
  q.close();
  return rc >= 0 ? rc : get_rc();
}

}  // namespace

int StatusMain(int argc, char** argv, bool process_ends) {
  MyName = "mvrstatus";
  leave_to_exit = process_ends;
  // A listing of tens of thousands of lines is written in the stream's
  // blocks, not a write a line (standard error flushes it first).
  PrinterToStdout* out = new PrinterToStdout();
  out->setLineFlush(false);
  stdout_printer = makePrinter(out, 1);
  Printer::setDefPrinter(stdout_printer);
  catd = stdout_printer->catalog();
  stderr_printer = makePrinter(new PrinterToStderr(), 0x80000000ULL);
  catd = stderr_printer->catalog();
  int rc = run(argc, argv);
  releasePrinters();
  fflush(stdout);
  return rc;
}

}  // namespace mvrstatus
