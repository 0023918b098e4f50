// The command-side process object.
#include "lib/api/common/api_process.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "lib/api/common/mv_error.h"
#include "lib/config/node_config.h"
#include "lib/fwork/listen_info.h"
#include "lib/thread/sync_event.h"
#include "lib/util/dprintf.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

ApiProcess::ApiProcess() : returnDataList(0, 5), alt_cm_list(0, 5), sync(new Event()) {
  if (theApiProcess == nullptr) theApiProcess = this;
}

ApiProcess::~ApiProcess() {
  delete listen;
  listen = nullptr;
  delete sync;
  sync = nullptr;
  if (listenSocket > 0) close(listenSocket);
  listenSocket = -1;
  for (int i = 0; i < returnDataList.size(); ++i) delete returnDataList[i];
  returnDataList.clear();
  returnData = nullptr;
  delete ApiProcess_errObj;
  ApiProcess_errObj = nullptr;
  if (theApiProcess == this) theApiProcess = nullptr;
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
