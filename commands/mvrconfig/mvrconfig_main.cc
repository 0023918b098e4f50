// Option handling and output of the configuration database command.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "commands/cmdutil.h"
#include "commands/cmdutil_platform.h"
#include "commands/mvrconfig/mvrconfig.h"
#include "h/mvr_admin_api.h"
#include "lib/api/common/mv_error.h"
#include "lib/api/common/mv_getopt.h"
#include "lib/api/common/version.h"
#include "lib/config/master_config.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "platform/mvrdbapi/db_library.h"

namespace mvrconfig {

namespace {

// Turns the arguments into one operation code with its word lists, carries it out and prints the
// outcome. MvrConfigMain installs a default printer around run, which parses twice: the first pass
// answers -?, -H and -v, the second fills an Options object and stops at the first conflict. The
// flags are then folded into a code, combinations that got past the parser are refused, and the
// ODBC library is loaded. Initialization goes to InitializeDatabase; the other operations go to
// mvr_config, and PrintConfigOutcome turns its return code, results and error into messages.
const char kProgram[] = "mvrconfig";
// Catalogued messages are printed under these flags.
const DebugFlags_t kMsg = 0x83;
// Trace lines ("DEBUG - ...").
const DebugFlags_t kTrace = 0x1000000;

// extendedUsage reuses this string as the head of its own text, so it has to stay a valid format
// that takes the program name as its one argument.
const char kUsage[] =
    "%1$s: Usage: mvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] "
    "{-d keywords ... | [-N] -c keyword=value ...} | -s {-d stanza[=value[:substanza]] | [-N] -c "
    "stanza=value[:substanza] keyword1=value1... | [-N] -a stanza=value[:substanza] | [-N] -r "
    "stanza=value[:substanza] | [-N] -a -f stanza_file}\n";

#define IND "            "
// Becomes part of a format string in extendedUsage, so a literal percent sign added here would
// have to be written as %%.
const char kHelpTail[] =
    "\n"
    IND "Options:\n"
    "\n"
    IND "-?  Provides a short usage message.\n"
    "\n"
    IND "-H  Provides extended help information.\n"
    "\n"
    IND "-v  Outputs the name of the command, release number, service level,\n"
    IND "service level date, and operating system used to build the command.\n"
    "\n"
    IND "-q  Quiet mode for initialization database procedure.\n"
    "\n"
    IND "-i  Initializes the configuration database.\n"
    "\n"
    IND "-f config_file_list\n"
    "\n"
    IND "Is a blank-delimited list of configuration files which are used\n"
    IND "to initialize the database\n"
    "\n"
    IND "-t topology_file\n"
    "\n"
    IND "Specifies an kTopo Cluster Configuration file.\n"
    "\n"
    IND "-h hostlist\n"
    "\n"
    IND "Is a blank-delimited list of machines.\n"
    "\n"
    IND "-d keywords\n"
    "\n"
    IND "Displays the value set for the specified keywords for the machines set in the\n"
    IND "-h option. If no machine is specified, the value of the default\n"
    IND "machine is displayed.\n"
    "\n"
    IND "-N  Specifies do not reconfigure Morvane after the update is made to the database.\n"
    "\n"
    IND "-c keyword=value\n"
    "\n"
    IND "Changes the value of the keyword to the new value provided. The change applies\n"
    IND "to machines specified by the -h option. If no machine is specified, the change\n"
    IND "applies to the default machine.\n"
    "\n"
    IND "-s  Stanza mode for database procedure.\n"
    "\n"
    IND "-a stanza=value[:substanza]\n"
    "\n"
    IND "Adds a new stanza or substanza to the database\n"
    "\n"
    IND "-r stanza=value[:substanza]\n"
    "\n"
    IND "Removes a existing stanza or substanza from the database\n"
    "\n"
    IND "-a -f stanza_file\n"
    "\n"
    IND "Add the new stanzas which are contained in the stanza_file to the database\n"
    "\n";
#undef IND

void usage() { dprintfx(D_ALWAYS | D_CATALOG, 63, 21, kUsage, kProgram); }

void extendedUsage() {
  std::string text = std::string(kUsage) + kHelpTail;
  dprintfx(D_ALWAYS | D_CATALOG, 63, 22, text.c_str(), kProgram);
}

[[noreturn]] void sigHandler(int) { exit(1); }

void installSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = sigHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
}

// Returns 1 for run to pass on, where plain usage errors return -1. The option being read is the
// one named, so "-d A -c B=1" blames -c; others is a fixed list, not the option actually met.
int conflict(const char* option, const char* others) {
  dprintfx(kMsg, 1, 32, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
           kProgram, option, others);
  usage();
  return 1;
}

// The words of the current option, copied; null when there are none.
char** takeList(MvGetOpt& opt) {
  char** words = opt.list();
  if (words == nullptr) return nullptr;
  char** cursor = words;
  // GetStrings gets the address of a separate cursor, so that words still holds the start of the
  // list for freelist.
  char** copy = GetStrings(&cursor);
  MvGetOpt::freelist(words);
  return copy;
}

char** takeHosts(MvGetOpt& opt) {
  char** words = opt.list();
  if (words == nullptr) return nullptr;
  char** cursor = words;
  char** copy = GetHosts(&cursor, 0);
  MvGetOpt::freelist(words);
  return copy;
}

bool emptyList(char** l) { return l == nullptr || l[0] == nullptr; }

// Expects a null-terminated list whose strings and array can both be passed to free. Null is
// accepted, so Options can release lists that were never filled.
void freeList(char** l) {
  if (l == nullptr) return;
  for (int i = 0; l[i] != nullptr; ++i) free(l[i]);
  free(l);
}

// The state of the options.
struct Options {
  // Each flag is 0 or 1, and run relies on that when it computes operation codes from change and
  // file.
  int init = 0, change = 0, display = 0, add = 0, remove = 0, file = 0, host = 0, stanza = 0, topology = 0;
  int quiet = 0, no_reconfig = 0, count = 0;
  char** keywords = nullptr;  // -c words
  char** items = nullptr;
  char** files = nullptr;
  char** hosts = nullptr;
  std::string topology_file;

  // The four lists are owned here, so no two of them may be the same list and an Options object
  // must not be copied. The early returns in run depend on this for their clean-up.
  ~Options() {
    freeList(keywords);
    freeList(items);
    freeList(files);
    freeList(hosts);
  }
  // Takes over l and releases the list held before, so later words replace earlier ones. l must
  // not be the list already in items.
  void setItems(char** l) {
    freeList(items);
    items = l;
  }
};

// Prints the results of R_CONFIG_D.
void printValues(char** result) {
  for (int i = 0; result != nullptr && result[i] != nullptr; ++i) {
    dprintfx(kTrace, "DEBUG - result[%d]: %s.\n", i, result[i]);
    std::string entry = result[i];
    size_t eq = entry.find('=');
    // The first "=" ends the name, so a value may hold more of them: "a:b=c=d" has the value
    // "c=d". An entry without one is skipped.
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    size_t colon = name.find(':');
    std::string stanza = name.substr(0, colon);
    std::string keyword = colon == std::string::npos ? std::string() : name.substr(colon + 1);
    bool is_default = strcasecmp(stanza.c_str(), "default") == 0;
    if (value == "NULL") {
      if (is_default)
        dprintfx(D_ALWAYS, "No configured default value has been set for %1$s.\n", keyword.c_str());
      else
        dprintfx(D_ALWAYS, "No configured value has been set for %1$s on %2$s.\n", keyword.c_str(),
                 stanza.c_str());
    } else if (is_default) {
      // Tested before the "#" form, so a default value that starts with "#" is printed as it
      // stands.
      dprintfx(D_ALWAYS, "%1$s = %2$s\n", keyword.c_str(), value.c_str());
    } else if (!value.empty() && value[0] == '#') {
      // A value the machine does not set itself arrives as "#source#value". For
      // "nodeB:max_starters=#grp1#4" this line says that nodeB has none, and the code below adds
      // that 4 from machine group grp1 is used.
      dprintfx(D_ALWAYS, "No configured value has been set for %1$s on %2$s.\n", keyword.c_str(),
               stanza.c_str());
      std::string rest = value.substr(1);
      size_t hash = rest.find('#');
      // Both parts must be non-empty. For "#grp1#", rest is "grp1#" with hash 4 and size 5, so
      // hash + 1 < size fails and the second line is left out.
      if (hash != std::string::npos && hash > 0 && hash + 1 < rest.size()) {
        std::string source = rest.substr(0, hash), inherited = rest.substr(hash + 1);
        if (strcasecmp(source.c_str(), "default") == 0)
          dprintfx(D_ALWAYS, "The configured default value: %1$s is used.\n", inherited.c_str());
        else
          dprintfx(D_ALWAYS, "The configured value from machine group %1$s %2$s is used.\n", source.c_str(),
                   inherited.c_str());
      }
    } else {
      dprintfx(D_ALWAYS, "%1$s:%2$s = %3$s\n", stanza.c_str(), keyword.c_str(), value.c_str());
    }
  }
}

}  // namespace

// A nonzero rc decides first, and then result and op are not looked at. The error still belongs to
// the caller, and run frees it after this call.
void PrintConfigOutcome(int rc, int op, char** result, MvError** error) {
  if (rc != 0) {
    mvr_error(error, MVR_ERROR_PRINT_STDERR);
    switch (rc) {
      case -11:
        dprintfx(kMsg, 61, 17,
                 "%1$s: 2544-017 A value for the keyword MorvDB is not specified in the master configuration file.\n",
                 dprintf_command());
        break;
      case -10:
        dprintfx(3, "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and "
                    "retry.\n",
                 dprintf_command(), "libodbc.so");
        break;
      case -4:
      case -2:
        dprintfx(kMsg, 63, 3, "%1$s: A database operation was not successful.\n", dprintf_command());
        break;
      case -3:
        dprintfx(kMsg, 61, 13, "%1$s: 2544-013 Configuration errors were found when checking the configuration data.\n",
                 dprintf_command());
        break;
      default:
        // Codes without a message of their own, such as -1 or -14, leave a trace line here in
        // addition to what mvr_error was asked to print.
        if (rc >= -14 && rc <= -1)
          dprintfx(kTrace, "Ret %d from mvr_config.\n", rc);
        else
          dprintfx(kTrace, "Unknown return code %d from mvr_config.\n", rc);
    }
    return;
  }
  switch (op) {
    case R_CONFIG_I:
      dprintfx(D_ALWAYS, "%1$s: The database initialization has completed.\n", dprintf_command());
      break;
    case R_CONFIG_D:
      printValues(result);
      break;
    case R_CONFIG_STANZA_D:
      for (int i = 0; result != nullptr && result[i] != nullptr; ++i) dprintfx(kMsg, 63, 25, "%1$s\n", result[i]);
      break;
    case R_CONFIG_STANZA_C:
    case R_CONFIG_STANZA_A:
    case R_CONFIG_STANZA_R:
    case R_CONFIG_STANZA_F:
      dprintfx(D_ALWAYS, "%1$s: The database operation has completed.\n", dprintf_command());
      break;
    // R_CONFIG_C ends here, so a successful change without -s prints nothing, unlike a stanza
    // change.
    default:
      break;
  }
}

namespace {

int run(int argc, char** argv) {
  if (!CommandLineIsAscii(argc, argv, kProgram, kMsg)) {
    return -1;
  }
  {
    // A pass of its own lets these three options answer before conflicts are checked and before
    // the ODBC library is loaded. The first one met wins; other return values are left to the
    // second pass.
    MvGetOpt first(argc, argv, "?Hv");
    for (int c; (c = first.next()) != MvGetOpt::END;) {
      if (c == 'H') {
        extendedUsage();
        return 0;
      }
      if (c == 'v') {
        printVersionLine(kProgram);
        return 0;
      }
      if (c == '?') {
        usage();
        return 1;
      }
    }
  }

  Options o;
  // As the cases below read them, "^" goes with options that take a word list through list() and
  // ":" with the one that uses value().
  MvGetOpt opt(argc, argv, "qiNst:f^h^d^c^a^r^");
  for (int c; (c = opt.next()) != MvGetOpt::END;) {
    // -q and -N only modify another option. Alone they leave count at 0, which ends in the usage
    // text.
    if (c != 'q' && c != 'N') ++o.count;
    switch (c) {
      case 'a': {
        // -f is not in this list because -a -f is a valid pair in either order: an -a without
        // words keeps the items an earlier -f stored, and file is not reset.
        if (o.change || o.init || o.display || o.remove) return conflict("-a", "-c, -i, -d, -r");
        char** l = takeList(opt);
        if (!emptyList(l))
          o.setItems(l);
        else
          freeList(l);
        o.add = 1;
        o.remove = o.display = o.change = o.init = 0;
        break;
      }
      case 'c':
        if (o.init || o.file || o.display || o.remove || o.add) return conflict("-c", "-d, -i, -f, -a, -r");
        freeList(o.keywords);
        o.keywords = takeList(opt);
        // The comma expression prints the usage and then yields -1.
        if (emptyList(o.keywords)) return usage(), -1;
        o.change = 1;
        o.remove = o.add = o.display = o.init = o.file = 0;
        break;
      case 'd':
        if (o.init || o.file || o.change || o.remove || o.add) return conflict("-d", "-c, -i, -f, -a, -r");
        o.setItems(takeList(opt));
        if (emptyList(o.items)) return usage(), -1;
        o.display = 1;
        o.remove = o.add = o.change = o.init = o.file = 0;
        break;
      case 'f':
        if (o.display || o.change || o.remove) return conflict("-f", "-c, -d, -r");
        freeList(o.files);
        o.files = takeList(opt);
        // The words are copied twice because files goes to InitializeDatabase and items to
        // mvr_config. Options frees both fields, so sharing one list would free it twice.
        o.setItems(takeList(opt));
        if (emptyList(o.files) || emptyList(o.items)) return usage(), -1;
        o.file = 1;
        // add and init are left alone, since those are the options -f works with.
        o.remove = o.display = o.change = 0;
        break;
      case 'h':
        freeList(o.hosts);
        o.hosts = takeHosts(opt);
        if (emptyList(o.hosts)) return usage(), -1;
        o.host = 1;
        break;
      case 'i':
        if (o.display || o.change || o.stanza || o.remove || o.add) return conflict("-i", "-c, -d, -s, -a, -r");
        o.init = 1;
        o.remove = 0;
        break;
      case 'r':
        if (o.init || o.file || o.change || o.display || o.add) return conflict("-r", "-c, -i, -f, -d, -a");
        o.setItems(takeList(opt));
        if (emptyList(o.items)) return usage(), -1;
        o.remove = 1;
        o.add = o.display = o.change = o.init = o.file = 0;
        break;
      case 's':
        if (o.topology || o.init) return conflict("-s", "-i, -t");
        o.stanza = 1;
        o.topology = 0;
        break;
      case 't':
        if (o.display || o.change || o.stanza || o.remove || o.add) return conflict("-t", "-c, -d, -s, -a, -r");
        if (opt.value() == nullptr || *opt.value() == '\0') return usage(), -1;
        o.topology_file = opt.value();
        o.topology = 1;
        o.remove = o.add = o.stanza = o.display = o.change = 0;
        break;
      case 'q':
        o.quiet = 1;
        break;
      case 'N':
        o.no_reconfig = 1;
        break;
      default:
        usage();
        return -1;
    }
  }
  if (o.count == 0) return usage(), -1;

  int op;
  if (o.stanza) {
    // The arithmetic has to agree with the R_CONFIG constants compared below. With -s, -c gives 4
    // * 1 - 1 = 3, -a gives 5, -a with -f gives 5 + 2 * 1 = 7, and no operation gives 4 * 0 - 1 =
    // -1. The conflict checks let at most one of -a, -c, -d and -r be set.
    op = o.display ? R_CONFIG_STANZA_D : 4 * o.change - 1;
    if (o.add) op = 5 + 2 * o.file;
    if (o.remove) op = R_CONFIG_STANZA_R;
  } else {
    // Here -c gives 2 * 1 - 1 = 1, and a command without -i, -d or -c, such as a lone -h, gives
    // -1.
    op = o.init ? R_CONFIG_I : o.display ? R_CONFIG_D : 2 * o.change - 1;
  }

  // -t followed by -d gets past the parser, because the -d case does not look at topology. It is
  // refused here.
  if (o.topology && op != R_CONFIG_I) return usage(), -1;
  if (op == R_CONFIG_STANZA_A && emptyList(o.items)) return usage(), -1;
  // Catches -f without a partner: "-s -f x" has computed -1 and ends in the usage text.
  if (o.file && op != R_CONFIG_I && op != R_CONFIG_STANZA_F) return usage(), -1;
  if (o.host && op != R_CONFIG_C && op != R_CONFIG_D) return usage(), -1;
  if (op == R_CONFIG_C || op == R_CONFIG_STANZA_C) {
    o.setItems(strings_convert(o.keywords, "="));
    if (o.items == nullptr) return usage(), -1;
  }
  // -f stored its words in items, so a second entry means that more than one stanza file was
  // given.
  if (op == R_CONFIG_STANZA_F && o.items != nullptr && o.items[0] != nullptr && o.items[1] != nullptr) {
    dprintfx(D_ALWAYS, "the option %s can only accept one parameter.\n", "-a -f");
    usage();
    return 1;
  }
  if (o.items != nullptr && o.items[0] != nullptr && o.items[0][0] == '\0') return usage(), -1;

  dbtrace_config(1);
  if (!DBLibrary::init("libodbc.so")) {
    dprintfx(3, "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n",
             kProgram, "libodbc.so");
    return -1;
  }
  installSignals();
  if (op == R_CONFIG_I)
    return InitializeDatabase(o.files, o.topology ? o.topology_file.c_str() : nullptr, o.quiet, o.no_reconfig);
  // op is still -1 when no operation was chosen, as with -s alone. That ends without a message.
  if (op < 0 || op > R_CONFIG_STANZA_F) {
    DBLibrary::release();
    return -1;
  }

  char* path = get_morv_cfg();
  if (path == nullptr) {
    dprintfx(kMsg, 28, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n", kProgram, "Morv.cfg");
    DBLibrary::release();
    return -1;
  }
  // Only the presence of MorvDB is tested; the value is freed unused and is not passed to
  // mvr_config.
  char* dsn = get_config_value(path, "MorvDB", 0);
  free(path);
  if (dsn == nullptr) {
    dprintfx(kMsg, 61, 17,
             "%1$s: 2544-017 A value for the keyword MorvDB is not specified in the master configuration file.\n",
             kProgram);
    DBLibrary::release();
    return -1;
  }
  free(dsn);
  // Allocated after the last early return, so the one free at the end is enough. Hosts given with
  // -h stay owned by Options.
  char* default_host[] = {strdup("default"), nullptr};
  char** hosts = o.host ? o.hosts : default_host;

  // The library is let go before mvr_config, which has its own return code, -10, for failing to
  // open it.
  DBLibrary::release();
  char** result = nullptr;
  MvError* error = nullptr;
  int rc = mvr_config(MVR_API_VERSION, op, o.items, &result, hosts, &error, o.no_reconfig);
  PrintConfigOutcome(rc, op, result, &error);
  mvr_error(&error, MVR_ERROR_FREE);
  freeList(result);
  free(default_host[0]);
  return rc;
}

}  // namespace

int MvrConfigMain(int argc, char** argv) {
  MyName = kProgram;
  Printer* out = new Printer(new PrinterToStdout(), 1);
  out->get_ref(kProgram);
  out->catalog("morv_resmgr.cat", kProgram, 0);
  Printer::setDefPrinter(out);
  int rc = run(argc, argv);
  fflush(stdout);
  // The default is cleared before the reference is given up, so it does not go on naming a printer
  // that may be gone.
  Printer::setDefPrinter(nullptr);
  out->rel_ref(kProgram);
  return rc;
}

}  // namespace mvrconfig
