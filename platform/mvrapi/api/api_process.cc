// The command-side process object.
#include "lib/api/common/api_process.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "lib/api/common/mv_error.h"
#include "lib/config/mv_config_api.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_model_load.h"
#include "lib/config/node_config.h"
#include "lib/config/semaphore_config.h"
#include "lib/fwork/listen_info.h"
#include "lib/thread/sync_event.h"
#include "lib/util/dprintf.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

namespace {
const char kLocalMachineLabel[] = "ApiProcess local machine";
}  // namespace

// The first object alive registers itself in theApiProcess. One built while another is registered
// stays unregistered, which is why the destructor clears the pointer only when it names this
// object.
ApiProcess::ApiProcess() : returnDataList(0, 5), alt_cm_list(0, 5), sync(new Event()) {
  if (theApiProcess == nullptr) theApiProcess = this;
}

ApiProcess::~ApiProcess() {
  delete listen;
  listen = nullptr;
  delete sync;
  sync = nullptr;
  // Both -1 and 0 count as having no socket, so descriptor 0 is left open.
  if (listenSocket > 0) close(listenSocket);
  listenSocket = -1;
  for (int i = 0; i < returnDataList.size(); ++i) delete returnDataList[i];
  returnDataList.clear();
  returnData = nullptr;
  delete ApiProcess_errObj;
  ApiProcess_errObj = nullptr;
  // The pointer is fetched before setLocalMachine(nullptr) clears it. The reference that create()
  // got from find_machine goes back under the same label, before the model is unloaded.
  MvMachine* local = dynamic_cast<MvMachine*>(getLocalMachine());
  setLocalMachine(nullptr);
  if (local != nullptr) local->rel_ref(kLocalMachineLabel);
  if (model_loaded) mv_unload_model();
  if (theApiProcess == this) theApiProcess = nullptr;
}

MvConfig* ApiProcess::allocateConfig() { return new MvConfigApi(); }

// An object that is already registered is returned as it stands, whatever read_config says;
// nothing is read again.
ApiProcess* ApiProcess::create(int read_config) {
  if (theApiProcess != nullptr) return theApiProcess;
  ApiProcess* p = new ApiProcess();
  p->init_userid();
  if (!read_config) return p;
  if (p->config() != 0) {
    // takeError() must detach the chain before the delete, because the destructor deletes an error
    // still held. Whoever catches the pointer owns it.
    MvError* e = p->takeError();
    delete p;
    throw e != nullptr ? e
                       : new MvError(SEVERROR, nullptr, "%1$s: 2539-355 Error processing configuration file.\n",
                                     dprintf_command());
  }
  MvMachine::register_allocators();
  SemaphoreConfig::lockConfigWrite(__PRETTY_FUNCTION__);
  mv_install_cluster(mv_load_model(p->configData()));
  SemaphoreConfig::unlockConfig(__PRETTY_FUNCTION__);
  p->model_loaded = 1;
  char host[256];
  if (gethostname(host, sizeof(host)) == 0) {
    // gethostname may leave a truncated name without its terminator.
    host[sizeof(host) - 1] = '\0';
    MvMachine* local = MvMachine::find_machine(host, kLocalMachineLabel);
    if (local != nullptr) p->setLocalMachine(local);
  }
  return p;
}

int ApiProcess::initialize(int, char**) { return 0; }

void ApiProcess::setError(MvError* e) {
  delete ApiProcess_errObj;
  ApiProcess_errObj = e;
}

MvError* ApiProcess::takeError() {
  MvError* e = ApiProcess_errObj;
  ApiProcess_errObj = nullptr;
  return e;
}

int ApiProcess::init_userid() {
  processEuid = geteuid();
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 for an unknown user, with a null result, so both are tested. The
  // fallback name is the uid in digits.
  if (getpwuid_r(processEuid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    processEuidName = found->pw_name;
    return 0;
  }
  processEuidName = string(static_cast<int>(processEuid));
  return -1;
}

int ApiProcess::config() {
  const char* me = dprintf_command();
  config_complete = 0;
  MasterConfigData master;
  std::vector<string> errors;
  config_data = readNodeConfig(&master, &errors);
  morv_cfg = master.master_config_file;
  if (config_data == nullptr) {
    // One error per problem, the first one outermost.
    MvError* chain = nullptr;
    // Each new MvError wraps the chain so far, so the errors are taken from last to first: for A
    // and B, B is made around null, then A around B. An empty list leaves the chain null, and
    // create() then throws its own general error.
    for (size_t i = errors.size(); i-- > 0;) {
      chain = new MvError(SEVERROR, chain, 28, 115,
                          "%1$s: 2539-355 Error processing configuration file. %2$s\n", me,
                          errors[i].c_str());
    }
    setError(chain);
    return -1;
  }
  config_complete = 1;
  return 0;
}
