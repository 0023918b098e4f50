// Morv_configurator: the short-lived, set-user-id program that loads the
// node's configuration into the configuration segment. Its options choose
// one operation: the load (-c, with -r raw output for the parent, -p a
// parse even when the segment is current, -s start-up registration), the
// removal of the node's segments (-d), a signal to the node's master (-u)
// or the display of the stanzas of one kind (-D). Single-threaded: the
// operation runs from startThreads and ends the process with its answer.
#ifndef MORV_CONFIGURATOR_CONFIGURATOR_H
#define MORV_CONFIGURATOR_CONFIGURATOR_H

#include <memory>

#include "configurator/mv_config_to_shm.h"
#include "lib/fwork/net_process.h"
#include "lib/sdo/mv_type.h"

class MvStream;

// Bits of Configurator::config_flags.
enum ConfiguratorFlags {
  CFG_OPT_LOAD = 1,      // -c
  CFG_OPT_RAW = 2,       // -r
  CFG_OPT_DELETE = 4,    // -d
  CFG_OPT_STARTUP = 8,   // -s
  CFG_OPT_PARSE = 16,    // -p
  CFG_OPT_UPDATE = 32,   // -u
};

// The -u keywords.
enum { UPDATE_NONE = -1, UPDATE_STOP = 1, UPDATE_RECYCLE = 2, UPDATE_RECONFIG = 3 };

class Configurator : public MvSingleNetProcess {
 public:
  Configurator();
  ~Configurator() override;

  static Configurator* theConfigurator;

  // Reads the options (Morv_configurator -h for the list).
  int initialize(int argc, char** argv) override;
  // Builds the loader, the printer and, with -r, the record streams; reads
  // the master configuration file and checks the caller.
  int config() override;
  void set_sigs() override;
  // Runs the operation and ends the process with its answer.
  void startThreads() override;
  [[noreturn]] void usage() override;
  const char* myName() override { return "Morv_configurator"; }

  // The operations: 0, or 8 when an MvError was thrown below.
  int deleteShm();
  int updateShm();
  int refreshShm();

  void initStdIO();
  // Writes the raw buffers to standard output; throws an MvError pointer.
  void sendRawConfigBuffs(std::vector<datum>& buffers);

  MvConfigToShm* loader() { return loader_.get(); }

  int config_flags = CFG_OPT_LOAD;
  int disp_stanza_type = MV_MaxType;
  int update_option = UPDATE_NONE;
  MvStream* input_stream = nullptr;
  MvStream* output_stream = nullptr;

 private:
  // Whether the real user may ask for the operation chosen: root, or the
  // administrator of the master configuration file.
  int callerMayControl();

  std::unique_ptr<MvConfigToShm> loader_;
  const char* program_ = "Morv_configurator";
};

#endif  // MORV_CONFIGURATOR_CONFIGURATOR_H
