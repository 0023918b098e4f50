/*
 * Polls the local keyboard on a timer and sends the startd a short note when there was activity.
 * config() creates the probe, applies the parameters, starts the timer and makes the datagram
 * queue; each tick then runs poll(), which asks the probe and, on activity, has update_startd()
 * enqueue one XEventCommand. The timer and the SIGHUP path share the configuration: poll() holds
 * its read lock while probing, and handleSighup() holds its write lock while reloading. Settings
 * come from MvConfig::this_cluster, with built-in fallbacks while that is null.
 */
#include "kbdd/kbdd.h"

#include <signal.h>
#include <string.h>

#include <memory>
#include <vector>

#include "lib/api/common/version.h"
#include "lib/config/config_data.h"
#include "lib/config/master_config.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_config.h"
#include "lib/config/mv_model_load.h"
#include "lib/config/node_config.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

const char* const StartdUnixDgramFileName = "startd_dgram";

namespace {
const int kDefaultPollingFrequency = 5;  // seconds
}  // namespace

Kbdd* Kbdd::theKbdd = nullptr;

// ---------------------------------------------------------------------------
// The timer and the activity note.

KeyboardTimer::~KeyboardTimer() {
  // The interval goes to zero before the wait; in the other order a new tick could begin after the
  // wait and use kbdd during destruction.
  update_interval(0);
  wait_till_inactive();
}

void KeyboardTimer::IntervalAction() { kbdd->poll(); }

XEventCommand::XEventCommand() : OutboundTransAction(XEventCmd, SockDgram) {
  origin(MV_XactIgnore);
  destination(MV_XactStartd);
}

// The note has no body: only the end of the record is written, and a null stream counts as
// failure.
void XEventCommand::do_command() { streamStatus = stream != nullptr && stream->endofrecord(TRUE); }

// ---------------------------------------------------------------------------
// The process object.

Kbdd::Kbdd() : keyboard_timer(this) { theKbdd = this; }

Kbdd::~Kbdd() {
  // A tick uses both the queue and the probe, so the timer stops before either is released. Its
  // own destructor runs only after this body, which would be too late.
  keyboard_timer.update_interval(0);
  keyboard_timer.wait_till_inactive();
  if (startd_unix_dgram_queue != nullptr) {
    int left = startd_unix_dgram_queue->rel_ref("Kbdd");
    dprintfx(D_ALWAYS, "%s: Machine Queue %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
             startd_unix_dgram_queue->description().c_str(), left);
    startd_unix_dgram_queue = nullptr;
  }
  delete platform;
  if (theKbdd == this) theKbdd = nullptr;
}

// Takes ownership of p and deletes the probe held before, so p must not be that same probe.
void Kbdd::setPlatform(KbddGeneric* p) {
  delete platform;
  platform = p;
}

// Both failures return -1 before mv_install_cluster, so a new cluster is installed only once it
// has been read and built completely.
int Kbdd::loadConfiguration() {
  MasterConfigData master;
  std::vector<string> errors;
  std::unique_ptr<ConfigData> cfg = readNodeConfig(&master, &errors);
  if (!cfg) {
    for (const string& e : errors) dprintfx(D_ALWAYS, "%s: %s\n", myName(), e.c_str());
    dprintfx(D_ALWAYS, "%s: The configuration could not be read.\n", myName());
    return -1;
  }
  MvCluster* cluster = mv_load_model(cfg.get());
  if (cluster == nullptr) {
    dprintfx(D_ALWAYS, "%s: The cluster model could not be built from the configuration.\n", myName());
    return -1;
  }
  cluster->init(string(ConfigData::kClusterName));
  mv_install_cluster(cluster);
  return 0;
}

int Kbdd::initialize(int argc, char** argv) {
  // Recognized only as the first argument, and handled before the base class initializes or any
  // configuration is read.
  if (argc > 1 && strcmp(argv[1], "-v") == 0) {
    printVersionLine(myName());
    exit(0);
    return 0;
  }
  int rc = MvNetProcess::initialize(argc, argv);
  if (rc != 0) return rc;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-f") == 0) continue;
    dprintfx(D_ALWAYS, "%s: Unknown argument \"%s\" ignored.\n", myName(), argv[i]);
  }
  return loadConfiguration();
}

void Kbdd::form_logfilename(string& name) {
  name = MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->get_kbdd_log() : string("");
}

const char* Kbdd::get_debugflags() {
  // The text is kept in a member so that the returned pointer outlives this call; the next call
  // overwrites it.
  debug_flags = MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->get_kbdd_debug() : string("");
  return debug_flags.c_str();
}

int Kbdd::get_max_log_size() {
  return MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->get_max_kbdd_log() : 65536;
}

int Kbdd::get_max_logbuffer_size() {
  return MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->get_max_kbdd_logbuffer() : 0;
}

int Kbdd::get_trunc_on_open() {
  return MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->get_trunc_kbdd_log_on_open() : 0;
}

void Kbdd::init_printer(int) {
  string log;
  form_logfilename(log);
  // Without a log name the current printer stays as it is.
  if (log.length() == 0) return;
  Printer* p = Printer::setDefLog(log.c_str(), parseDebugFlags(string(get_debugflags())), get_max_log_size(),
                                  get_trunc_on_open() != 0);
  if (p != nullptr) p->setTimeStamps(true);
  dprintf_set_command(myName());
}

int Kbdd::init_params() {
  init_printer(0);
  return do_init_params();
}

void Kbdd::init_platform() { setPlatform(allocKbddLinux()); }

int Kbdd::do_init_params() {
  // The Linux probe takes its settings through setters; any other kind is initialized through
  // init_x_kbdd() instead. A reload passes here again with the same probe.
  KbddLinux* probe = dynamic_cast<KbddLinux*>(platform);
  if (probe != nullptr) {
    probe->setPollsPerUpdate(MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->get_polls_per_update() : 0);
  } else if (platform != nullptr) {
    platform->init_x_kbdd();
  }
  init_wakeup_timers();
  return 0;
}

void Kbdd::init_wakeup_timers() {
  // Zero or a negative value selects the default. The setting is in seconds, while the timer and
  // the probe get milliseconds: 10 gives 10000, and 0 falls back to 5 and gives 5000.
  int configured = MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->get_polling_frequency() : 0;
  ConfigPollingFreq = configured > 0 ? configured : kDefaultPollingFrequency;
  dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLING_FREQENCY", ConfigPollingFreq);
  PollingFrequency = ConfigPollingFreq * 1000;
  KbddLinux* probe = dynamic_cast<KbddLinux*>(platform);
  if (probe != nullptr) probe->setPollingFrequency(PollingFrequency);
  keyboard_timer.update_interval(PollingFrequency);
}

int Kbdd::config() {
  // The probe must exist before init_params(), which chooses its setup by the probe's type and
  // also sets the timer's interval before the start below.
  if (platform == nullptr) init_platform();
  init_params();
  if (keyboard_timer.start("KeyboardTimer") != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start the keyboard timer thread.\n", myName());
    return -1;
  }
  string path = commDirectory() + "/" + StartdUnixDgramFileName;
  startd_unix_dgram_queue = new MachineDgramQueue(path);
  // This reference is the daemon's own and is given back in the destructor.
  startd_unix_dgram_queue->get_ref("Kbdd");
  dprintfx(D_ALWAYS, "**************************************************\n");
  dprintfx(D_ALWAYS, "***          MORV_KBDD STARTING UP          ***\n");
  dprintfx(D_ALWAYS, "**************************************************\n");
  dprintfx(D_ALWAYS, "\n");
  return 0;
}

void Kbdd::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGHUP);
  registerSignal(SIGTERM);
  registerSignal(SIGQUIT);
  // With SIGPIPE ignored, writing to a closed connection returns an error instead of ending the
  // daemon.
  Thread::ignore_signal(SIGPIPE);
}

void Kbdd::poll() {
  if (check_orphan()) return;
  if (platform == nullptr) return;
  // The lock covers only the probe's check, so a reload cannot change settings in the middle of
  // it; the note is queued after the release.
  MvNetProcess::lockConfigRead(__PRETTY_FUNCTION__);
  int is_active = platform->checkKeyboard();
  MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
  if (is_active) update_startd();
}

void Kbdd::update_startd() {
  // Activity seen before config() has made the queue is dropped.
  if (startd_unix_dgram_queue == nullptr) return;
  XEventCommand* tx = new XEventCommand;
  // Our own reference keeps the command alive until enqueue() has returned, even if the queue is
  // done with it sooner. It must not be touched after rel_ref.
  tx->get_ref("Kbdd::update_startd");
  startd_unix_dgram_queue->enqueue(tx, getLocalMachine());
  tx->rel_ref("Kbdd::update_startd");
}

void Kbdd::handleSighup() {
  dprintfx(D_ALWAYS, "SIGHUP received: rereading config files.\n");
  MvNetProcess::lockConfigWrite(__PRETTY_FUNCTION__);
  // The probe and the queue stay; the parameters and the period change.
  if (loadConfiguration() == 0) init_params();
  MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
}

void Kbdd::exitOn(const char* signal_name) {
  dprintfx(D_ALWAYS, "Received %s. Exiting Keybdd.\n", signal_name);
  exit(0);
}

void Kbdd::handleSigterm() { exitOn("SIGTERM"); }
void Kbdd::handleSigquit() { exitOn("SIGQUIT"); }
void Kbdd::handleSigint() { exitOn("SIGINT"); }
