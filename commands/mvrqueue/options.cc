// The command line of the job queue command: usage and help texts, the two
// passes over the arguments, the checks between options, the column table
// and the -f/-r category parser, and the process endings.
#include "commands/mvrqueue/options.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "commands/cmdutil_platform.h"
#include "lib/api/common/mv_getopt.h"
#include "lib/api/common/version.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "lib/util/simple_vector.h"

namespace mvrqueue {

// ------------------------------------------------- process-wide state

int query_all_jobs = 1;
int first_trip = 1;
int W_option = 0;
int Cmd_Debug = 0;
int query_main = 0;
// init_default_disp_recs fills this table, one slot for each DSP_ number. mvrqueue_main calls it
// after both passes and before any listing, and the test fixture calls it before each test.
DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];
SimpleVector<MVQ_STATUS_LINE*> query_status_lines(0, 5);
SimpleVector<MVQ_MACH*> step_all_machines(0, 5);

namespace {
// Stays 0 unless set_rc is called. mvrqueue_main returns it through get_rc after its releases, so
// paths that call exit directly end with their own status and ignore this value.
int exit_code = 0;
}

void set_rc(int rc) { exit_code = rc; }
int get_rc() { return exit_code; }

void OutOfMemory() {
  dprintfx(D_ALWAYS | D_CATALOG, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n", MyName);
  exit(1);
}

// Ends the process, so callers treat it as the end of a branch. The default labels in
// CheckSelection and mvrqueue_main have no break or return after it and rely on this.
void InternalErrors() {
  dprintfx(D_ALWAYS | D_CATALOG, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
  exit(1);
}

// -------------------------------------------------------------- columns

void init_default_disp_recs() {
  // A column heading: its default text, its message number in catalog set 14, and its width. A
  // width may be negative, as in the first "Running On" row, and goes to set_disp_rec unchanged.
  struct Entry {
    const char* title;
    int number;
    int width;
  };
  // Rows are matched to columns by position only: row i describes the column whose DSP_ number is
  // i. A row inserted, removed or moved without the same change to those numbers gives each column
  // after it another column's title and width. The row with the null title is there to keep the
  // later rows in place.
  static const Entry table[DSP_LAST_SPEC] = {
      {"Id", 760, 24},         {"Owner", 761, 10},     {"Submitted", 762, 11},  {"ST", 763, 2},
      {"Class", 765, 12},      {"Running On", 766, -11}, {"Job Name", 147, 20}, {"Step Name", 148, 20},
      {"Step Id", 149, 24},    {"Owner", 150, 11},     {"ST", 151, 2},          {"Queue Date", 152, 11},
      {"Disp. Date", 153, 11}, {nullptr, 0, 0},        {"Comp. Date", 154, 11}, {"Hold Until", 155, 11},
      {"CC", 156, 3},          {"Im.Size", 158, 11},   {"Type", 159, 4},        {"NM", 160, 4},
      {"NW", 161, 4},          {"Class", 162, 10},     {"MV Group", 163, 10},   {"Unix Group", 164, 10},
      {"Account", 165, 8},     {"Running On", 166, 24}};
  for (int i = 0; i < DSP_LAST_SPEC; i++) {
    // This column has no heading, so its record is cleared with a null title and set 0 instead of
    // naming a message in set 14.
    if (i == DSP_CAT_START_DATE) {
      set_disp_rec(&dispRecs[i], nullptr, 0, 0, 0);
      continue;
    }
    set_disp_rec(&dispRecs[i], table[i].title, 14, table[i].number, table[i].width);
  }
}

// ------------------------------------------------------- category list

namespace {

// One word of a -f or -r list: its name without the leading percent sign, and the QRY_ code stored
// for it.
struct Category {
  const char* name;
  int code;
};

// The category names in table order. "Xu" has no code and no column: a list
// that names it is refused like an unknown name.
const Category kCategories[] = {
    {"jn", QRY_JOB_NAME},          {"sn", QRY_STEP_NAME},         {"id", QRY_STEP_ID},
    {"o", QRY_OWNER},              {"st", QRY_STATUS},            {"dq", QRY_QUEUE_DATE},
    {"dd", QRY_DISPATCH_DATE},     {"dc", QRY_COMPLETION_DATE},   {"dh", QRY_HOLD_DATE},
    {"cc", QRY_COMPLETION_CODE},   {"is", QRY_VIRT_IM_SIZE},      {"jt", QRY_JOB_TYPE},
    {"nh", QRY_NUM_HOSTS_ALLOC},   {"nw", QRY_NUM_USER_WIN_ALLOC}, {"gl", QRY_MV_GROUP},
    {"gu", QRY_UNIX_GROUP},        {"a", QRY_ACCT_NUM},           {"h", QRY_HOST_NAME},
};

}  // namespace

// Looks up a category name, given without its percent sign and matched with its case, and compares
// its code with the ncodes codes already taken. Returns 0 for a new category, -2 for one already
// in the list and -1 for a null or unknown name. On -2 *code still holds the category's code; on
// -1 it is -1. With QRY_OWNER already in codes, "o" gives -2 and "O" gives -1.
int CheckUserFormat(const char* name, const int* codes, int ncodes, int* code) {
  *code = -1;
  if (name == nullptr) return -1;
  for (const Category& c : kCategories) {
    if (strcmp(name, c.name) != 0) continue;
    *code = c.code;
    for (int i = 0; i < ncodes; i++) {
      if (codes[i] == c.code) return -2;
    }
    return 0;
  }
  return -1;
}

// Reads the leading words that start with a percent sign, and leaves *list at the first word that
// does not. A bad word does not stop the walk, so each one gets its own message in a single run.
// For "%o", "%zz", "%st", "x" the codes are QRY_OWNER, -1 and QRY_STATUS, *count is 3, *list
// points at "x" and the result is -1. A null or empty list gives -1 without a message, with *count
// 0 and *list unmoved.
int GetUserFormatList(char*** list, int* codes, int* count) {
  *count = 0;
  if (list == nullptr || *list == nullptr || **list == nullptr) return -1;
  int result = 0;
  int stored = 0;
  char** p = *list;
  for (; *p != nullptr && (*p)[0] == '%'; p++) {
    int code = -1;
    int rc = CheckUserFormat(*p + 1, codes, stored, &code);
    if (rc == -1) {
      dprintfx(D_ALWAYS | D_CATALOG, 17, 89,
               "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n", MyName);
      code = -1;
      result = -1;
    } else if (rc == -2) {
      dprintfx(D_ALWAYS | D_CATALOG, 17, 86,
               "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n",
               MyName);
      result = -1;
    }
    // Entries beyond the table's room are checked but not stored.
    if (stored < MAX_FORMAT_CODES) codes[stored++] = code;
    else result = -1;
  }
  *count = stored;
  *list = p;
  return result;
}

// ------------------------------------------------------ usage and help

namespace {

// A catalogued text without arguments; the default text is its own format.
void catalogued(int set, int number, const char* text) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The text is used as a format with no arguments, so a percent sign in it would have to be
  // doubled.
  dprintfx(D_ALWAYS | D_CATALOG, set, number, text);
#pragma GCC diagnostic pop
}

}  // namespace

// Writes the usage as one line. Each option is printed in three parts, the opening bracket, the
// option and the closing bracket, so that each is a catalog message of its own and the brackets
// are shared. With MyName "mvrq" the line begins "Usage: mvrq [ -? ] [ -H ]".
void print_usage() {
  dprintfx(D_ALWAYS | D_CATALOG, 1, 42, "Usage: %1$s", MyName);
  struct Piece {
    int number;
    const char* text;
  };
  // The numbers are messages of catalog set 1. The order of the rows is the order on the usage
  // line; the numbers themselves follow no order.
  static const Piece pieces[] = {{49, " -?"},
                                 {47, " -H"},
                                 {50, " -v"},
                                 {68, " -W"},
                                 {55, " -l"},
                                 {90, " -m"},
                                 {54, " -w"},
                                 {56, " -j joblist | joblist"},
                                 {57, " -u userlist"},
                                 {58, " -h hostlist"},
                                 {60, " -f category_list"},
                                 {61, " -r category_list"},
                                 {194, " -S <total | user | group | class>"}};
  for (const Piece& p : pieces) {
    dprintfx(D_ALWAYS | D_CATALOG, 1, 43, " [");
    catalogued(1, p.number, p.text);
    dprintfx(D_ALWAYS | D_CATALOG, 1, 44, " ]");
  }
  dprintfx(D_ALWAYS, "\n");
}

// With a nonzero argument this does not return and the exit status is 1. With zero it returns, and
// the caller decides how to go on.
void usage(int fail) {
  print_usage();
  if (fail) exit(1);
}

void print_extended_help() {
  print_usage();
  dprintfx(D_ALWAYS, "\n");
  dprintfx(D_ALWAYS | D_CATALOG, 1, 62, "Options:");
  dprintfx(D_ALWAYS, "\n");
  // Adds the end of the line and one blank line after each entry. The two newlines are printed
  // apart from the message, so a catalog text does not need to carry them.
  auto entry = [](int set, int number, const char* text) {
    catalogued(set, number, text);
    dprintfx(D_ALWAYS, "\n\n");
  };
  entry(1, 64, " -?  Provides a short usage message.");
  entry(1, 63, " -H  Provides extended help information.");
  entry(1, 120,
        " -v  Outputs the name of the command, release number, service level,\n"
        "     service level date, and operating system used to build the command.");
  entry(1, 69,
        " -W  Specifies that the width of columns in tabular output will be\n"
        "     increased to fit widest entry.");
  entry(14, 437,
        " -l  Specifies that a long listing be generated for each job for\n"
        "     which status is requested.");
  entry(14, 835,
        " -m  Specifies that a medium listing without node or task information be generated for each job for\n"
        "     which status is requested.");
  entry(14, 812,
        " -w  Provides Tavix WLM CPU and memory statistics (real, virtual and large page)\n"
        "     for running jobs only. This option only accepts a single hostname\n"
        "     and a single step id when used in conjunction with the -h flag.");
  entry(1, 56, " -j joblist | joblist");
  entry(14, 438,
        "     Is a blank-delimited list of job steps of the form \n"
        "     host.jobid.stepid where:\n\n"
        "     host   - name of the machine to which the job was submitted\n"
        "              (delimited by dot). Defaults to the local machine.\n"
        "     jobid  - job ID assigned to the job when it was submitted\n"
        "              using the mvsubmit command.\n"
        "     stepid - step ID assigned to the job step when it was submitted\n"
        "              using the mvsubmit command. Default is to include all\n"
        "              steps of the job.");
  entry(1, 57, " -u userlist");
  entry(14, 439,
        "     Is a blank-delimited list of users. When used with -h option,\n"
        "     only the user's jobs monitored on the machines in the hostlist\n"
        "     are queried. When used alone, only the user's jobs monitored \n"
        "     on the schedd host are queried.");
  entry(1, 58, " -h hostlist");
  entry(14, 440,
        "     Is a blank-delimited list of machines.\n"
        "     When used with -u option, the userlist is used to further select\n"
        "     jobs for querying.");
  entry(1, 60, " -f category_list");
  // Printed without the catalog, unlike the entries around it. The text is a format, so each
  // category is written with two percent signs to show one.
  dprintfx(D_ALWAYS,
           "     Specifies that a listing consisting of fields specified in\n"
           "     category_list be generated for each job for which status is\n"
           "     requested. The category_list is a blank delimited list and can be\n"
           "     any combinations and permutations of the following categories:\n\n"
           "     %%jn    Job Name\n"
           "     %%sn    Step Name\n"
           "     %%id    Step ID\n"
           "     %%o     Owner\n"
           "     %%st    Status\n"
           "     %%dq    Queue Date\n"
           "     %%dd    Dispatch Date\n"
           "     %%dc    Completion Date\n"
           "     %%dh    Hold Date\n"
           "     %%cc    Completion Code\n"
           "     %%is    Virtual Image Size\n"
           "     %%jt    Job Type (serial/parallel/pvm)\n"
           "     %%nh    Number of hosts allocated to job\n"
           "     %%gl    Morvane Group\n"
           "     %%gu    Unix Group\n"
           "     %%a     Account Number\n"
           "     %%h     Host (First hostname if more than one host allocated to job)");
  dprintfx(D_ALWAYS, "\n");
  dprintfx(D_ALWAYS, "\n");
  entry(1, 61, " -r category_list");
  catalogued(14, 443,
             "     Specifies that a raw listing consisting of fields\n"
             "     specified in category_list be generated for each machine for which\n"
             "     status is requested. The supported categories of -r option are the\n"
             "     same as those associated with the -f option.\n\n"
             "     NOTE: -f, -r, -l options are mutually exclusive.");
  // The -r entry ends with one more newline than the others.
  dprintfx(D_ALWAYS, "\n");
  dprintfx(D_ALWAYS, "\n\n");
  entry(1, 194, " -S <total | user | group | class>");
}

void extended_usage() {
  print_extended_help();
  exit(0);
}

// ------------------------------------------------------------ passes

CommandLine::~CommandLine() {
  // The command line owns these lists. One can be null here, for example hostlist after a -h that
  // yielded no hosts, so the free functions are called with null too. A call to exit in
  // mvrqueue_main does not run this destructor.
  FreeStrings(userlist);
  FreeStrings(hostlist);
  FreeStrings(joblist);
  FreeStrings(steplist);
  FreeProcs(proclist);
}

namespace {

void conflict(const char* current, const char* earlier) {
  dprintfx(D_ALWAYS | D_CATALOG, 1, 31, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n",
           MyName, current, earlier);
  print_usage();
}

// An option to test against: a pointer to its flag in the CommandLine and the name to print for
// it.
struct Earlier {
  const int* flag;
  const char* name;
};

// The first earlier option that conflicts, after its message; false when
// none does.
bool conflicts(const char* current, std::initializer_list<Earlier> earlier) {
  // Flags show only what has been read so far, so a forbidden pair must appear in the checks of
  // both options to be caught in either order. The -S flag is the exception, since FirstPass has
  // set it before any of these checks run. Only the first match is reported: after "-l -u name", a
  // -w names -l and says nothing of -u.
  for (const Earlier& e : earlier) {
    if (*e.flag) {
      conflict(current, e.name);
      return true;
    }
  }
  return false;
}

// The job list of -j or of bare words: CONTINUE or 1.
int takeJobList(CommandLine* cl, char** words) {
  // The checks come before any parsing, so a refused list leaves the lists already in cl
  // untouched.
  if (cl->S_option) {
    conflict("-j", "-S");
    return 1;
  }
  if (cl->joblist_exists) {
    dprintfx(D_ALWAYS | D_CATALOG, 14, 335, "%1$s: 2512-273 A job list can be specified only once.\n", MyName);
    print_usage();
    return 1;
  }
  if (cl->u_option) {
    dprintfx(D_ALWAYS | D_CATALOG, 14, 336,
             "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n", MyName);
    return 1;
  }
  char** cursor = words;
  PROC_ID* procs = nullptr;
  int nprocs = 0;
  // The null test must come first, since GetProcs2 is given the address of the cursor. A parse
  // that succeeds but finds no job is an error as well.
  bool bad = words == nullptr || GetProcs2(&cursor, &procs, &nprocs) == 0 || nprocs == 0;
  if (!bad) {
    // Sorts the identifiers into steps and whole jobs, which mvrqueue_main later sends as separate
    // filters. One of the two lists may be empty, but not both.
    bad = CreateSteplistJoblist2(&cl->steplist, &cl->joblist, procs, &cl->steplist_len, &cl->joblist_len) == 0 ||
          (cl->steplist_len == 0 && cl->joblist_len == 0);
  }
  // Stored even when an error was found, so that the CommandLine destructor releases the
  // identifiers on the failure path too.
  cl->proclist = procs;
  cl->proclist_len = nprocs;
  if (bad) {
    dprintfx(D_ALWAYS | D_CATALOG, 14, 337, "%1$s: 2512-275 An error was detected while processing the list of job names.\n",
             MyName);
    return 1;
  }
  // Set only after every check has passed. Later code can therefore take it to mean that at least
  // one of steplist_len and joblist_len is above zero.
  cl->joblist_exists = 1;
  return CONTINUE;
}

// A -f or -r category list: CONTINUE or 1.
int takeFormatList(CommandLine* cl, char** words) {
  char** cursor = words;
  int rc = GetUserFormatList(&cursor, cl->formatlist, &cl->formatlist_len);
  // For an unknown or repeated category GetUserFormatList has already printed its own message, and
  // this general one follows it. For a missing or empty list, or one with more words than the
  // table has room for, this is the only message.
  if (rc != 0 || cl->formatlist_len == 0) {
    dprintfx(D_ALWAYS | D_CATALOG, 14, 333,
             "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n", MyName);
    return 1;
  }
  return CONTINUE;
}

// True when all n characters are digits or dots, so both "12" and "12.3" count as numbers. An
// empty string does not.
bool isNumber(const char* s, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++) {
    if ((s[i] < '0' || s[i] > '9') && s[i] != '.') return false;
  }
  return true;
}

}  // namespace

// Returns the index of the first word that is a job identifier rather than a host name, or the
// number of words when there is none; a null array gives 0. A word counts as an identifier when
// ConvertToProcId finds a host part in it that is not just digits and dots. If the third of three
// words yields the host part "nodea" and the first two yield none, the result is 2.
int HostListEnd(char** words) {
  int i = 0;
  for (; words != nullptr && words[i] != nullptr; i++) {
    PROC_ID* id = ConvertToProcId(words[i]);
    if (id == nullptr) continue;
    // Worked out before the two frees because it reads from_host, which belongs to the identifier
    // released just below.
    bool job_word = id->from_host != nullptr && !isNumber(id->from_host, strlen(id->from_host));
    free(id->from_host);
    free(id);
    if (job_word) return i;
  }
  return i;
}

// Handles the options that end the command at once, and records -S. mvrqueue_main runs it before
// opening the query interface, so help and version output need neither the interface nor a
// configuration. The return value is CONTINUE to go on, or else the exit status. Other options are
// passed over here and left to SecondPass.
int FirstPass(int argc, char** argv, CommandLine* cl) {
  MvGetOpt opt(argc, argv, "?HvS:");
  if (opt.check_valid_optlist() != 0) InternalErrors();
  for (int c = opt.next(); c != MvGetOpt::END; c = opt.next()) {
    switch (c) {
      case '?': print_usage(); return 0;
      case 'H': print_extended_help(); return 0;
      case 'v': printVersionLine("mvrqueue"); return 0;
      case 'S': {
        char** list = opt.list();
        // Only the first word after -S is looked at, and upper or lower case does not matter. The
        // pointer leads into the list, so it must not be used after freelist below.
        const char* word = list != nullptr ? list[0] : nullptr;
        int kind = 0;
        if (word != nullptr && *word != '\0') {
          if (strcasecmp(word, "user") == 0) kind = QRY_USER;
          else if (strcasecmp(word, "class") == 0) kind = QRY_CLASSES;
          else if (strcasecmp(word, "group") == 0) kind = QRY_GROUP;
          else if (strcasecmp(word, "total") == 0) kind = QRY_TOTAL;
        }
        MvGetOpt::freelist(list);
        if (kind == 0) {
          dprintfx(D_ALWAYS | D_CATALOG, 14, 693,
                   "%1$s: 2512-417 No valid job summary type was specified. A valid job summary type is required "
                   "with the -S option.\n",
                   MyName);
          return 0;
        }
        // The flag makes SecondPass refuse the options that do not go with a summary, wherever
        // they stand on the line. Between the passes mvrqueue_main turns summary_kind into the
        // minor option.
        cl->S_option = 1;
        cl->summary_kind = kind;
        break;
      }
      default: break;
    }
  }
  return CONTINUE;
}

// Reads the remaining options into cl and stops at the first error; returns CONTINUE or 1. Each
// case must leave by break and report failure through rc, because a direct return would skip the
// freelist at the foot of the loop and leak the option's words.
int SecondPass(int argc, char** argv, CommandLine* cl) {
  MvGetOpt opt(argc, argv, "DX^j^h^u^c^xdsblmr!%f!%wR^WS^");
  if (opt.check_valid_optlist() != 0) InternalErrors();
  int rc = CONTINUE;
  for (int c = opt.next(); c != MvGetOpt::END && rc == CONTINUE; c = opt.next()) {
    char** list = opt.list();
    switch (c) {
      case 'w':
        if (conflicts("-w", {{&cl->l_option, "-l"}, {&cl->f_option, "-f"}, {&cl->r_option, "-r"},
                             {&cl->m_option, "-m"}, {&cl->S_option, "-S"}, {&cl->u_option, "-u"}})) {
          rc = 1;
          break;
        }
        cl->w_option = 1;
        // The minor option selects the statistics branch in mvrqueue_main. Hosts and job lists
        // stay allowed with -w, and CheckSelection judges those combinations once everything has
        // been read.
        cl->minor_option = QRY_WLMSTAT;
        break;
      case 'u': {
        if (conflicts("-u", {{&cl->S_option, "-S"}, {&cl->w_option, "-w"}})) {
          rc = 1;
          break;
        }
        // The counterpart of the user list check in takeJobList: together they refuse -u with a
        // job list in either order.
        if (cl->joblist_exists) {
          dprintfx(D_ALWAYS | D_CATALOG, 14, 323,
                   "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n",
                   MyName);
          print_usage();
          rc = 1;
          break;
        }
        if (list == nullptr) {
          dprintfx(D_ALWAYS | D_CATALOG, 14, 320,
                   "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", MyName);
          print_usage();
          rc = 1;
          break;
        }
        // GetStrings2 gets the address of a copy, so that list still points at the start of the
        // array when freelist is called on it.
        char** cursor = list;
        // A repeated -u replaces the earlier user list, which has to be released first.
        FreeStrings(cl->userlist);
        cl->userlist = GetStrings2(&cursor, &cl->userlist_len);
        if (cl->userlist == nullptr || cl->userlist_len == 0) {
          dprintfx(D_ALWAYS | D_CATALOG, 14, 325,
                   "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n", MyName);
          rc = 1;
          break;
        }
        cl->u_option = 1;
        break;
      }
      case 'r':
      case 'f': {
        bool raw = c == 'r';
        const char* me = raw ? "-r" : "-f";
        bool clash = raw ? conflicts(me, {{&cl->l_option, "-l"}, {&cl->f_option, "-f"}, {&cl->w_option, "-w"},
                                          {&cl->m_option, "-m"}, {&cl->S_option, "-S"}})
                         : conflicts(me, {{&cl->l_option, "-l"}, {&cl->r_option, "-r"}, {&cl->w_option, "-w"},
                                          {&cl->m_option, "-m"}, {&cl->S_option, "-S"}});
        if (clash) {
          rc = 1;
          break;
        }
        // Listing kinds are bits. The conflict checks keep two different kinds from being
        // combined, and giving the same option twice sets the same bit again, so CheckSelection
        // finds a single bit.
        cl->major_option |= raw ? QRY_RAW : QRY_FF;
        (raw ? cl->r_option : cl->f_option) = 1;
        rc = takeFormatList(cl, list);
        break;
      }
      case 'm':
        if (conflicts("-m", {{&cl->r_option, "-r"}, {&cl->f_option, "-f"}, {&cl->w_option, "-w"},
                             {&cl->l_option, "-l"}, {&cl->S_option, "-S"}})) {
          rc = 1;
          break;
        }
        // A medium listing is a long listing with m_option set. mvrqueue_main hands that flag to
        // the code that builds the job records and, when there is no job list, also adds a medium
        // filter to the query.
        cl->major_option |= QRY_LONG;
        cl->m_option = 1;
        break;
      case 'W':
        if (conflicts("-W", {{&cl->S_option, "-S"}})) {
          rc = 1;
          break;
        }
        W_option = 1;
        break;
      case 'h': {
        if (conflicts("-h", {{&cl->S_option, "-S"}})) {
          rc = 1;
          break;
        }
        if (list == nullptr || list[0] == nullptr) {
          dprintfx(D_ALWAYS | D_CATALOG, 14, 319,
                   "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", MyName);
          print_usage();
          rc = 1;
          break;
        }
        // The words after the host names that read as job identifiers
        // are the job list (see HostListEnd).
        int end = HostListEnd(list);
        // The array is cut at the first job word for GetHosts2 and then mended. For "nodea"
        // followed by a job word, end is 1: the null put in slot 1 leaves one host, and the saved
        // word goes back afterwards. If all the words are hosts, end is the slot of the
        // terminating null, saved is null and the array does not change.
        char* saved = list[end];
        list[end] = nullptr;
        char** cursor = list;
        FreeStrings(cl->hostlist);
        cl->hostlist = end > 0 ? GetHosts2(&cursor, &cl->hostlist_len) : nullptr;
        // Put back before the error check below, since that check can leave the case and freelist
        // must find the whole array. takeJobList also starts reading at this slot.
        list[end] = saved;
        if (cl->hostlist == nullptr || cl->hostlist_len == 0) {
          dprintfx(D_ALWAYS | D_CATALOG, 14, 324,
                   "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n", MyName);
          rc = 1;
          break;
        }
        cl->h_option = 1;
        if (saved != nullptr) rc = takeJobList(cl, list + end);
        break;
      }
      case 'j':
      // Words without an option count as a job list, so -j together with bare words is refused as
      // a second list.
      case MvGetOpt::BARE_WORDS:
        rc = takeJobList(cl, list);
        break;
      case 'l':
        if (conflicts("-l", {{&cl->r_option, "-r"}, {&cl->f_option, "-f"}, {&cl->w_option, "-w"},
                             {&cl->m_option, "-m"}, {&cl->S_option, "-S"}})) {
          rc = 1;
          break;
        }
        cl->major_option |= QRY_LONG;
        cl->l_option = 1;
        break;
      case 'D': Cmd_Debug = 1; break;
      // FirstPass has already recorded the summary type. Without this label -S would fall to the
      // default, print the usage and fail.
      case 'S': break;
      // Some letters in the option string, such as x and s, have no case above and are refused
      // here with the usage.
      default:
        print_usage();
        rc = 1;
        break;
    }
    // Releases the words of this option on success and failure alike. What cl keeps from them must
    // therefore be its own storage, which its destructor frees.
    MvGetOpt::freelist(list);
  }
  return rc;
}

// Fills in the defaults and checks the combinations that depend on the whole command line, so it
// must run after SecondPass. Returns CONTINUE or 1.
int CheckSelection(CommandLine* cl) {
  if (cl->h_option || cl->u_option || cl->joblist_exists) query_all_jobs = 0;
  // Zero means that no option chose a value. With -S both values are already set, so neither
  // default applies.
  if (cl->minor_option == 0) cl->minor_option = QRY_REGULAR;
  if (cl->major_option == 0) cl->major_option = QRY_STD;
  // Exactly one listing kind may be left. Two bits together, such as 2 and 4 making 6, match no
  // label and end the command.
  switch (cl->major_option) {
    case 1: case 2: case 4: case 8: case 16: break;
    default: InternalErrors();
  }
  switch (cl->minor_option) {
    case 1: case 2: case 8: case 16: case 32: case 64: break;
    default: InternalErrors();
  }
  // This cannot be decided while -h is being read, because the -w that permits the job list may
  // come later on the line.
  if (cl->h_option && cl->joblist_exists && !cl->w_option) {
    dprintfx(D_ALWAYS, "%s: The -h option is compatible with a job list only when the -w option is also specified.\n",
             MyName);
    print_usage();
    return 1;
  }
  if (cl->w_option && cl->h_option) {
    // With -w and -h the selection must come down to one host and one step. The host count is part
    // of the second test so that several hosts with a whole job get the hostname message below,
    // not this one. Past all three tests there is one host, no whole job and, since a job list is
    // never empty, exactly one step.
    if (!cl->joblist_exists || (cl->hostlist_len <= 1 && cl->joblist_len > 0)) {
      dprintfx(D_ALWAYS | D_CATALOG, 14, 453,
               "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n", MyName);
    } else if (cl->hostlist_len > 1) {
      dprintfx(D_ALWAYS | D_CATALOG, 14, 454, "%1$s: 2512-279 The -w option only supports a single hostname.\n",
               MyName);
    } else if (cl->steplist_len > 1) {
      dprintfx(D_ALWAYS | D_CATALOG, 14, 455,
               "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n", MyName);
    } else {
      return CONTINUE;
    }
    // Reached by the three error branches only; the accepted combination has already returned.
    print_usage();
    return 1;
  }
  return CONTINUE;
}

}  // namespace mvrqueue
