// The initialisation of the configuration database (mvrconfig -i): the
// choice of the database, the master configuration file that names it,
// the check of the database, the configuration files, and the roll-back of
// the master configuration file when the initialisation does not happen.
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/mvrconfig/mvrconfig.h"
#include "h/mvr_admin_api.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/master_config.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/tmv_cluster.h"
#include "platform/mvrdbapi/tx_object.h"

namespace mvrconfig {

// Initialises the configuration database in a fixed order: find the DSN, make the master
// configuration file name it, probe the database, collect the configuration files and hand them to
// mvr_config(). The master file is changed before the database is tried, so the first rewrite
// saves the old text in a Rollback, and a failed connection, a refused question or a failed load
// puts it back. The DSN and the login come from the global cfglocData, which is freed once the
// connection pool has been initialised. Questions are asked only without 'quiet'.
void PrintConfigOutcome(int rc, int op, char** result, MvError** error);

namespace {

const char kProgram[] = "mvrconfig";
const DebugFlags_t kMsg = 0x83;
const DebugFlags_t kTrace = 0x1000000;
const char sample_config_file[] = "/opt/quendrymv/Morv/resmgr/full/samples/Morv_config.l";

// The master configuration file's mode, kept across its rewrites.
mode_t g_master_mode = 0644;

// The temporary files of a topology conversion.
char topology_config[4096];
// An empty name means that there is no such file to remove.
char topology_admin[4096];

// Runs at the end of the initialisation and again at exit. Clearing each name makes the second run
// do nothing, so a file that later got the same name is not removed.
void atexit_cleanup_tmp_config() {
  for (char* name : {topology_config, topology_admin}) {
    if (name[0] != '\0') {
      unlink(name);
      name[0] = '\0';
    }
  }
}

// What this run changed in the master configuration file.
struct Rollback {
  std::string path;  // the file, empty while it was not rewritten
  std::string copy;  // its earlier content
  bool saved = false;
};

// Without a saved copy only the message is printed. The file gets its old text back with the mode
// noted at the start.
void file_rollback(const Rollback& rb) {
  if (!rb.path.empty() && rb.saved && !rb.copy.empty()) {
    if (MasterFile::replace(rb.path.c_str(), rb.copy, g_master_mode))
      dprintfx(kTrace, "DEBUG - %s is roll-back.\n", rb.path.c_str());
  }
  dprintfx(kMsg, 63, 2, "%1$s: The database was not initialized.\n", dprintf_command());
}

// Reads a y or n answer; 1 yes, 0 no, -1 when the input ended first.
int readAnswer() {
  for (;;) {
    // Only the first character of a line counts, so "yes" is a yes, while " y" leads to the
    // question again. The rest of the line is read and dropped so that it cannot answer the next
    // question.
    int c = getchar();
    if (c == EOF) return -1;
    int first = c;
    while (c != '\n' && c != EOF) c = getchar();
    if (first == 'y' || first == 'Y') return 1;
    if (first == 'n' || first == 'N') return 0;
    if (c == EOF) return -1;
    dprintfx(kMsg, 63, 9, "Enter y or n: ");
    // The prompt has no newline, so it could otherwise stay in the buffer while the command waits.
    fflush(stdout);
  }
}

// Asks; 1 yes, 0 no, -1 the input ended (reported).
int ask() {
  // Shows the caller's question, which also ends without a newline, before waiting for input.
  fflush(stdout);
  int a = readAnswer();
  if (a < 0) dprintfx(D_ALWAYS, "\n%1$s: The input ended before an answer was given.\n", kProgram);
  return a;
}

// Rewrites the file with 'rewrite'; the first rewrite saves the copy to
// roll back to. A file that cannot be read is left as it is.
template <typename Fn>
void rewrite(const char* path, Rollback* rb, Fn fn) {
  std::string text;
  if (!MasterFile::read(path, &text)) return;
  // A run may rewrite the file twice, first for MorvDB and then for MorvConfig. Only the text from
  // before the first rewrite is kept, so a roll-back undoes both.
  if (!rb->saved) {
    rb->path = path;
    // Every line ends with a newline in the copy.
    rb->copy = text;
    if (!rb->copy.empty() && rb->copy.back() != '\n') rb->copy += "\n";
    rb->saved = true;
  }
  MasterFile::replace(path, fn(text), g_master_mode);
}

std::string homeOf(const char* user) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // An unknown user is no error for getpwnam_r: it returns 0 and leaves 'found' null. The folder
  // name points into 'buf', so it must be copied into the result before this returns.
  if (getpwnam_r(user, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
  return pw.pw_dir != nullptr ? pw.pw_dir : "";
}

bool exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

}  // namespace

int InitializeDatabase(char** files, const char* topology, int quiet, int no_reconfig) {
  // Both the effective user and the effective group must be root.
  if (geteuid() != 0 || getegid() != 0) {
    dprintfx(kMsg, 34, 31, "%1$s: 2539-615 The %2$s command must be run as root.\n", kProgram, "-i");
    return -1;
  }
  const char* cfgloc = cfgloc_path();
  dprintfx(kTrace, "DEBUG - Extract DSN from file %s ...\n", cfgloc);
  // Data that was already loaded is used as it is.
  if (cfglocData.type == nullptr) {
    int got = get_cfglocData(cfgloc);
    dprintfx(kTrace, "DEBUG - Ran get_cfglocData; returned %d.\n", got);
  }
  std::string dsn = cfglocData.dsn != nullptr ? cfglocData.dsn : "";
  if (!dsn.empty())
    dprintfx(kTrace, "DEBUG - %s is configured in cfgloc file.\n", dsn.c_str());
  else
    dprintfx(kTrace, "DEBUG - No DSN found in cfgloc file.\n");

  // The returned string is owned here: copied, then freed. An empty path stands for "no master
  // file" from here on.
  char* found = get_morv_cfg();
  std::string path = found != nullptr ? found : "";
  free(found);
  dprintfx(kTrace, "DEBUG - The Morvane master configuration file %s.\n", path.empty() ? "does not exist" : "exists");
  if (!path.empty()) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      dprintfx(0x81, 1, 23, "%1$s: 2512-030 Cannot stat file %2$s.\n", kProgram, path.c_str());
      return 1;
    }
    // Keeps only the permission bits, so 0100640 becomes 0640. MasterFile::replace() creates a new
    // file each time and has to be told the mode.
    g_master_mode = st.st_mode & 07777;
  } else {
    g_master_mode = 0644;
  }

  Rollback rb;
  std::string shown, morv_config;
  // Returns whether the keyword is set, and its value. The flag tells an empty setting from a
  // missing one.
  auto valueOf = [&](const char* keyword) {
    char* v = get_config_value(path.c_str(), keyword, 0);
    std::string out = v != nullptr ? v : "";
    bool have = v != nullptr;
    free(v);
    return std::make_pair(have, out);
  };
  // morv_config has to be read before this is called, since the setting is no longer active in the
  // file afterwards.
  auto commentConfig = [&]() {
    rewrite(path.c_str(), &rb, [](const std::string& t) { return MasterFile::commentConfig(t); });
    dprintfx(kTrace, "DEBUG - configure MorvConfig = %s is commented in %s.\n", morv_config.c_str(), path.c_str());
  };

  // Three cases follow. Without a DSN in the cfgloc file, the master file must supply one. With a
  // DSN and a master file, the master file is brought into line. With a DSN but no master file, a
  // small one is created.
  if (dsn.empty()) {
    auto db = path.empty() ? std::make_pair(false, std::string()) : valueOf("MorvDB");
    if (!path.empty()) dprintfx(kTrace, "DEBUG - Checking if MorvDB is configured in %s ...\n", path.c_str());
    // "none" in any letter case counts as not configured.
    if (!db.first || db.second.empty() || strcasecmp(db.second.c_str(), "none") == 0) {
      if (!path.empty()) dprintfx(kTrace, "DEBUG - MorvDB is not configured or configured to none.\n");
      dprintfx(kMsg, 61, 11,
               "%1$s: 2544-011 No Data Source Name (DSN) was provided to identify the database which will contain "
               "Morvane database tables.\n",
               kProgram);
      return 1;
    }
    dsn = db.second;
    // The pool below is initialised from cfglocData, so a DSN found in the master file must be
    // stored there too.
    free(cfglocData.dsn);
    cfglocData.dsn = strdup(dsn.c_str());
    dprintfx(kTrace, "DEBUG - MorvDB is configured.\n");
    shown = dsn;
    // The value is kept because the file it names is the first fallback when no -f files are
    // given.
    morv_config = valueOf("MorvConfig").second;
    if (!morv_config.empty()) commentConfig();
  } else if (!path.empty()) {
    shown = dsn;
    morv_config = valueOf("MorvConfig").second;
    dprintfx(kTrace, "DEBUG - extract configure value of MorvDB from %s ...\n", path.c_str());
    auto db = valueOf("MorvDB");
    // The names are compared without regard to letter case, and on a match the MorvDB line is not
    // touched.
    if (db.first && strcasecmp(db.second.c_str(), dsn.c_str()) == 0) {
      dprintfx(kTrace, "DEBUG - MorvDB is configured to %s, and match with the configuration in %s.\n",
               db.second.c_str(), cfgloc);
    } else {
      if (db.first)
        dprintfx(kTrace, "DEBUG - MorvDB is configured to %s, and will be changed to %s.\n", db.second.c_str(),
                 dsn.c_str());
      else
        dprintfx(kTrace, "DEBUG - MorvDB is not configured, and will be configured to %s in %s.\n", dsn.c_str(),
                 path.c_str());
      rewrite(path.c_str(), &rb, [&](const std::string& t) { return MasterFile::setDb(t, dsn); });
    }
    if (!morv_config.empty()) commentConfig();
  } else {
    shown = dsn;
    // Set so that the later steps, such as the chmod after a successful load, find the new file.
    path = morv_cfg_path();
    dprintfx(kTrace, "DEBUG - Creating %s ...\n", path.c_str());
    std::string text = "MorvUserid = morv\nMorvGroupid = morv\nMorvDB = " + dsn + "\n";
    if (!MasterFile::replace(path.c_str(), text, 0644)) {
      dprintfx(kMsg, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", kProgram, path.c_str());
      return 1;
    }
    dprintfx(kTrace, "DEBUG - %s is created.\n", path.c_str());
  }

  // The database must be reachable; ask before replacing what it holds.
  DBConnectionPool::init(cfglocData.dsn, cfglocData.user, cfglocData.pass, cfglocData.user, 1, 1, nullptr, nullptr);
  // The messages below use 'shown', a copy of its own, because the DSN in cfglocData is gone after
  // this.
  free_cfglocData();
  if (DBConnectionPool::Instance() == nullptr || DBConnectionPool::Instance()->availableCount() < 1) {
    DBConnectionPool::terminate();
    dprintfx(kMsg, 61, 1, "%1$s: 2544-001 Cannot connect to the database defined by the DSN stanza %2$s.\n", kProgram,
             shown.c_str());
    file_rollback(rb);
    return -1;
  }
  {
    std::unique_ptr<TxObject> tx(new TxObject(DBConnectionPool::Instance()));
    if (!tx->hasConnection()) {
      // The transaction object works on a connection of the pool, so it must be gone before the
      // pool is terminated. The refusal further down keeps the same order.
      tx.reset();
      DBConnectionPool::terminate();
      dprintfx(kMsg, 61, 2, "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n", kProgram);
      file_rollback(rb);
      return -1;
    }
    tx->setAutoCommit(false);
    TMV_Cluster row;
    row.useColumns({TMV_Cluster::CLUSTER_ID});
    // A database without the tables fails this select; that is expected
    // here and not worth the library's error line.
    Printer* p = Printer::getDefPrinter();
    if (p != nullptr) p->disablePrint();
    // Only the outcome of this select matters: a failure is taken to mean that the tables do not
    // exist yet, and then there is nothing to ask about.
    int selected = tx->query(&row, DBCondition(), false);
    tx->closeCursor();
    // Must come before the messages below, which would otherwise not be shown.
    if (p != nullptr) p->enablePrint(D_ALWAYS);
    if (!db_ok(selected)) {
      dprintfx(kMsg, 63, 4, "Morvane tables are being created in the %1$s database.\n", shown.c_str());
    } else if (quiet) {
      dprintfx(kMsg, 63, 6,
               "The database specified, %1$s, already contains Morvane configuration data.\nAll configuration data "
               "in the Morvane tables is replaced.\n",
               shown.c_str());
    } else {
      dprintfx(kMsg, 63, 5,
               "The database specified, %1$s, already contains Morvane configuration data.\nDo you want to replace "
               "the Morvane configuration data? (y/n): ",
               shown.c_str());
      int a = ask();
      // Both a no and the end of the input undo the rewrites. They differ in the status: 0 for a
      // deliberate no, 1 when no answer came.
      if (a != 1) {
        tx.reset();
        DBConnectionPool::terminate();
        file_rollback(rb);
        return a == 0 ? 0 : 1;
      }
    }
  }
  DBConnectionPool::terminate();

  // The configuration files.
  std::vector<std::string> list;
  // The -f files come first, at most 128 of them. Each later source is tried only while the list
  // is still empty: the former MorvConfig file, then Morv_config in the home folder of morv, then
  // the sample file.
  for (int i = 0; files != nullptr && files[i] != nullptr && list.size() < 128; ++i) list.push_back(files[i]);
  if (list.empty() && !morv_config.empty()) list.push_back(morv_config);
  if (list.empty()) {
    std::string home = homeOf("morv");
    if (!home.empty() && exists(home + "/Morv_config")) list.push_back(home + "/Morv_config");
  }
  if (list.empty() && exists(sample_config_file)) list.push_back(sample_config_file);
  // The names to show are kept apart from the list, so that a topology file appears under its own
  // name and not under that of its temporary conversion.
  std::string shown_files;
  for (const std::string& f : list) shown_files += f + "\n";

  if (topology != nullptr) {
    // mkstemp replaces the X characters in place, so the globals then hold the real names, which
    // the clean-up needs.
    strcpy(topology_config, "/tmp/Morv_config.XXXXXX");
    strcpy(topology_admin, "/tmp/Morv_admin.XXXXXX");
    int fc = mkstemp(topology_config);
    int fa = mkstemp(topology_admin);
    // Only the names are needed from here on, as gen_tmp_configs() takes paths and appends to the
    // files.
    if (fc >= 0) close(fc);
    if (fa >= 0) close(fa);
    // After a failure the buffer holds no file of this run, so the name is cleared to keep the
    // clean-up from unlinking it.
    if (fc < 0) topology_config[0] = '\0';
    if (fa < 0) topology_admin[0] = '\0';
    // Removed at every end, also when the command is interrupted.
    atexit(atexit_cleanup_tmp_config);
    // The conversion joins the list only when at least one stanza was converted. It goes last,
    // after the files chosen above.
    if (fc >= 0 && fa >= 0 && gen_tmp_configs(topology, topology_config, topology_admin) > 0) {
      if (list.size() < 128) list.push_back(topology_config);
      shown_files += std::string(topology) + "\n";
    }
  }
  if (list.empty()) {
    dprintfx(kMsg, 61, 12, "%1$s: 2544-012 No configuration files are found for initializing the database.\n",
             kProgram);
    return 0;
  }
  if (quiet) {
    dprintfx(kMsg, 63, 8, "Initializing configuration data in the Morvane tables from the following file or files:\n%1$s\n",
             shown_files.c_str());
  } else {
    dprintfx(kMsg, 63, 7,
             "Initializing configuration data in the Morvane tables from the following file or files:\n%1$s\n"
             "Continue? (y/n): ",
             shown_files.c_str());
    int a = ask();
    if (a != 1) {
      file_rollback(rb);
      atexit_cleanup_tmp_config();
      return a == 0 ? 0 : 1;
    }
  }

  std::vector<char*> argv;
  // The pointers lead into the strings of 'list', so the list must not change until mvr_config()
  // has returned. The null entry marks the end.
  for (std::string& f : list) argv.push_back(&f[0]);
  argv.push_back(nullptr);
  DBLibrary::release();
  char** result = nullptr;
  MvError* error = nullptr;
  int rc = mvr_config(MVR_API_VERSION, R_CONFIG_I, argv.data(), &result, nullptr, &error, no_reconfig);
  PrintConfigOutcome(rc, R_CONFIG_I, result, &error);
  mvr_error(&error, MVR_ERROR_FREE);
  // A failed load restores the earlier master file. After a success the file keeps its new text
  // and gets the mode noted at the start once more.
  if (rc != 0)
    file_rollback(rb);
  else if (!path.empty())
    chmod(path.c_str(), g_master_mode);
  atexit_cleanup_tmp_config();
  return rc;
}

}  // namespace mvrconfig
