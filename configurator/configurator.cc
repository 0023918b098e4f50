// The configurator's process object: options, start-up, the one operation.
#include "configurator/configurator.h"

#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/api/common/mv_error.h"
#include "lib/api/common/mv_getopt.h"
#include "lib/api/common/version.h"
#include "lib/config/config_buffers.h"
#include "lib/config/mv_shm_config.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"
#include "platform/mvrdbapi/db_config.h"

// Turns the command line into one operation, runs it through the MvConfigToShm loader and ends the
// process with the result. The steps depend on each other: initialize() sets config_flags and
// disp_stanza_type, config() builds the loader and refuses callers without the right, and
// startThreads() uses both. The static pointer lets the loader reach these flags and the raw
// output stream without being passed the object.
Configurator* Configurator::theConfigurator = nullptr;

namespace {

// The -D kinds, compared without regard to case.
struct StanzaKindName {
  const char* word;
  int kind;
};
const StanzaKindName kDisplayKinds[] = {{"class", MV_ClassType},
                                        {"user", MV_UserType},
                                        {"group", MV_GroupType},
                                        {"mach_group", MV_MachineGroupType},
                                        {"cluster", MV_ClusterType}};

// Makes a printer on standard output the default printer for a while.
class StdoutPrinter {
 public:
  // The acquired reference keeps the previous printer alive while another one is the default.
  StdoutPrinter() : saved_(Printer::acquireDefPrinter()) {
    PrinterToStdout* out = new PrinterToStdout();
    Printer* p = new MvPrinter(out);
    Printer::setDefPrinter(p);
  }
  ~StdoutPrinter() {
    // Put back first and released afterwards, so the old printer is the default again before this
    // object gives up its reference.
    Printer::setDefPrinter(saved_);
    if (saved_ != nullptr) saved_->rel_ref();
  }

 private:
  Printer* saved_;
};

}  // namespace

Configurator::Configurator() { theConfigurator = this; }

// loader_ is null when config() never ran. The pool is closed here, while the loader still exists
// to tell whether the source was the database.
Configurator::~Configurator() {
  MasterConfigData* m = loader_ ? loader_->masterConfigData() : nullptr;
  if (m != nullptr && (m->_flags & SOURCE_IS_DB)) DBConfig::terminateDBConnectionPool();
  delete input_stream;
  delete output_stream;
  if (theConfigurator == this) theConfigurator = nullptr;
}

void Configurator::usage() {
  const char* slash = strrchr(program_, '/');
  fprintf(stdout, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", slash ? slash + 1 : program_);
  fprintf(stdout, "This binary should only ever be invoked from a Morvane process. \n");
  fflush(stdout);
  ::exit(2);
}

int Configurator::initialize(int argc, char** argv) {
  int rc = MvSingleNetProcess::initialize(argc, argv);
  if (rc != 0) return rc;
  if (argc > 0 && argv[0] != nullptr) program_ = argv[0];
  MvGetOpt opts(argc, argv, "crdpsvu:D:");
  for (int c = opts.next(); c != MvGetOpt::END; c = opts.next()) {
    switch (c) {
      case 'c': config_flags |= CFG_OPT_LOAD; break;
      case 'r': config_flags |= CFG_OPT_RAW; break;
      case 'd': config_flags |= CFG_OPT_DELETE; break;
      case 'p': config_flags |= CFG_OPT_PARSE; break;
      case 's': config_flags |= CFG_OPT_STARTUP; break;
      case 'u': {
        const char* word = opts.value();
        if (word == nullptr) usage();
        // Assigned, not added, so it also drops the default load bit and any option given earlier:
        // "-r -u stop" leaves 32, while "-u stop -r" leaves 34.
        config_flags = CFG_OPT_UPDATE;
        // The keywords are matched with their exact letter case. Any other word gives UPDATE_NONE,
        // for which the loader logs a message and does nothing.
        update_option = strcmp(word, "stop") == 0       ? UPDATE_STOP
                        : strcmp(word, "recycle") == 0  ? UPDATE_RECYCLE
                        : strcmp(word, "reconfig") == 0 ? UPDATE_RECONFIG
                                                        : UPDATE_NONE;
        break;
      }
      case 'D': {
        const char* word = opts.value();
        if (word == nullptr) break;
        // An unknown kind leaves MV_MaxType in place, and the run is then an ordinary load without
        // a display.
        for (const StanzaKindName& k : kDisplayKinds)
          if (strcasecmp(word, k.word) == 0) disp_stanza_type = k.kind;
        break;
      }
      case 'v': {
        StdoutPrinter out;
        printVersionLine("Morv_configurator");
        fflush(stdout);
        ::exit(0);
      }
      default: {
        // An unknown option echoes the whole command line before the usage text, so the output
        // shows what the calling process passed.
        std::string line;
        for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + " ";
        fprintf(stdout, "%s\n", line.c_str());
        usage();
      }
    }
  }
  return 0;
}

// Tests the real user id, because the program runs set-user-id and its effective id is root for
// everybody. With no administrator configured, or when the password lookup fails, only root
// passes.
int Configurator::callerMayControl() {
  uid_t uid = getuid();
  if (uid == 0) return 1;
  MasterConfigData* m = loader_->masterConfigData();
  if (m == nullptr || m->userid.length() == 0) return 0;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
         strcmp(found->pw_name, m->userid.c_str()) == 0;
}

int Configurator::config() {
  loader_.reset(new MvConfigToShm());
  // Starts the table with empty entries, whose null pointers can be freed or replaced without a
  // special case.
  loader_->datumList().assign(MAX_CONFIG_BUFFER_COUNT, datum());
  Printer* p = new MvPrinter();
  p->setPrefix(" Morv_configurator ");
  Printer::setDefPrinter(p);
  if (config_flags & CFG_OPT_RAW) initStdIO();
  // Has to come before the caller check, which takes the administrator's name from this data. A
  // master file that cannot be read leaves it null: control operations are then root's alone, and
  // a load throws later.
  if (loader_->masterConfigData() == nullptr) loader_->setMasterConfigData(MvConfigToShm::masterConfig());
  // Removing segments, signalling the master, raw output and the display
  // are the administrators' operations.
  int controls = (config_flags & (CFG_OPT_DELETE | CFG_OPT_UPDATE | CFG_OPT_RAW)) != 0 ||
                 disp_stanza_type != MV_MaxType;
  // A plain load skips this check and is open to every caller.
  if (controls && !callerMayControl()) {
    MasterConfigData* m = loader_->masterConfigData();
    fprintf(stderr, "%s: only root or the administrator %s may use these options.\n", myName(),
            m != nullptr && m->userid.length() > 0 ? m->userid.c_str() : "(none configured)");
    return 1;
  }
  return 0;
}

// With SIGPIPE ignored, writing to a parent that has closed its end returns an error, which
// sendRawConfigBuffs can report, and does not kill the process.
void Configurator::set_sigs() { signal(SIGPIPE, SIG_IGN); }

// When several bits are set, removal wins over the signal to the master, and that over the load.
// Since -d only adds its bit to the default load bit, removal has to be tested first.
void Configurator::startThreads() {
  int rc;
  if (config_flags & CFG_OPT_DELETE)
    rc = deleteShm();
  else if (config_flags & CFG_OPT_UPDATE)
    rc = updateShm();
  else
    rc = refreshShm();
  fflush(stdout);
  exit(rc);
}

// MV_MaxType, the default, loads the segment; another kind displays its stanzas. Errors arrive as
// pointers, so the handler owns them and deletes them.
int Configurator::refreshShm() {
  try {
    loader_->read(disp_stanza_type);
  } catch (MvError* e) {
    e->explain(D_ALWAYS);
    delete e;
    return 8;
  }
  return 0;
}

int Configurator::updateShm() {
  try {
    loader_->updateShm(update_option);
  } catch (MvError* e) {
    e->explain(D_ALWAYS);
    delete e;
    return 8;
  }
  return 0;
}

int Configurator::deleteShm() {
  int rc = 0;
  int sems = 0, shms = 0;
  try {
    // Comes before the removal because deregistering reads the configuration from the segment that
    // deleteShm takes away. A failure here is only logged: the segments are still removed and the
    // result stays 0.
    loader_->deregisterLocalHost();
  } catch (MvError* e) {
    e->explain(D_ALWAYS);
    delete e;
  }
  try {
    loader_->deleteShm(0, &sems, &shms);
  } catch (MvError* e) {
    e->explain(D_ALWAYS);
    delete e;
    rc = 8;
  }
  char host[257] = "";
  // The limit of 256 leaves the last byte of the zeroed array alone, so a truncated name is still
  // terminated.
  gethostname(host, 256);
  // Sends the count below to standard output; the previous printer returns when this goes out of
  // scope.
  StdoutPrinter out;
  dprintfx(D_ALWAYS | D_CATALOG, 8, 37,
           "%1$s: %2$d Morvane configuration semaphores and %3$d Morvane shared memory segments have "
           "been removed from %4$s.\n",
           "mvctl", sems, shms, host);
  return rc;
}

// Uses descriptors 0 and 1, the pipes to the parent. Both peer versions are set to this program's
// own, since no version is exchanged here.
void Configurator::initStdIO() {
  input_stream = new MvStream(0, NetRecordStream::FileStream, NetRecordStream::send_block_size(),
                              NetRecordStream::recv_block_size());
  input_stream->decode();
  input_stream->setPeerVersion(MV_PROTOCOL_VERSION);
  output_stream = new MvStream(1, NetRecordStream::FileStream, NetRecordStream::send_block_size(),
                               NetRecordStream::recv_block_size());
  output_stream->encode();
  output_stream->setPeerVersion(MV_PROTOCOL_VERSION);
}

// Writes two records: the count alone, then all the buffers together. Eight buffers give one
// record holding 8 and a second one holding the eight of them, so the reader knows how many to
// decode.
void Configurator::sendRawConfigBuffs(std::vector<datum>& buffers) {
  static const char* me = "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)";
  // Opens the streams only when config() has not done so, which keeps the existing ones from being
  // replaced.
  if (output_stream == nullptr) initStdIO();
  dprintfx(D_DATABASE, "Writing count of raw buffers to parent.\n");
  int count = int(buffers.size());
  output_stream->encode();
  if (!output_stream->route(count) || !output_stream->endofrecord(1))
    throw new MvError(SEVERROR, nullptr, "%s: Unable to send count of raw buffers to parent.\n", me);
  for (datum& d : buffers) {
    if (!output_stream->route(d))
      throw new MvError(SEVERROR, nullptr,
                        "%s: Error occurred during transmission of raw config buffer to the parent "
                        "process.\n",
                        me);
  }
  if (!output_stream->endofrecord(1))
    throw new MvError(SEVERROR, nullptr,
                      "%s: Error occurred during transmission of raw config buffer to the parent process.\n",
                      me);
}
