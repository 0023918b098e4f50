// The process object of every command: a single-shot network process that
// reads the node's configuration, knows who runs it, and collects what the
// transactions it sends return. One object per command process, reachable
// through ApiProcess::theApiProcess. Used by the command's thread and the
// transactions it runs; the transaction results are guarded by
// transaction_mutex.
#ifndef MORV_LIB_API_COMMON_API_PROCESS_H
#define MORV_LIB_API_COMMON_API_PROCESS_H

#include <sys/types.h>

#include <memory>

#include "lib/fwork/net_process.h"
#include "lib/thread/mutex.h"
#include "lib/util/mvstring.h"
#include "lib/util/simple_vector.h"
#include "lib/util/vector.h"

class ConfigData;
class Event;
class InetListenInfo;
class JobManagement;
class MvError;

// What one transaction hands back to the command; the query interface
// derives its result records from it. Owned by the process's list.
class ReturnData {
 public:
  virtual ~ReturnData() {}
};

class ApiProcess : public MvSingleNetProcess {
 public:
  ApiProcess();
  // Deletes the listener, the synchronisation event and every ReturnData;
  // closes listenSocket when it is above 0. A process made by create()
  // also gives back its local machine and the model it loaded.
  ~ApiProcess() override;

  static ApiProcess* theApiProcess;

  // The command's process object, made on first use (later calls give the
  // same object). With 'read_config' non-zero a new object reads the
  // node's configuration, builds the cluster model from it and takes its
  // local machine (this host's machine in the model, when configured).
  // Throws the MvError* of a failure, which the caller deletes; the failed
  // object is deleted first.
  static ApiProcess* create(int read_config);

  const char* myName() override { return "ApiProcess"; }
  // Keeps the arguments; 0.
  int initialize(int argc, char** argv) override;
  // Reads the master configuration file and, when the node's configuration
  // comes from files, the configuration files. 0 on success; -1 with the
  // reason in ApiProcess_errObj (see takeError).
  int config() override;
  // Sets processEuid and processEuidName from the effective user. 0, or -1
  // when the user has no name (the name is then its number).
  virtual int init_userid();
  const char* getProcessUidName() override { return processEuidName.c_str(); }
  // A new MvConfigApi, the commands' configuration object; the caller
  // owns it.
  MvConfig* allocateConfig() override;

  // The configuration read by config(), or null.
  const ConfigData* configData() const { return config_data.get(); }
  // The error of the last failed operation, handed to the caller (who
  // deletes it); null when there is none.
  MvError* takeError();

  // Members of the command-side process.
  JobManagement* jm = nullptr;               // not owned
  ReturnData* returnData = nullptr;          // the current result (also in the list)
  SimpleVector<ReturnData*> returnDataList;  // owned results
  int returnCode = 0;
  int transactionReturnCode = 0;
  Vector<string> alt_cm_list;                // alternative central managers
  string morv_cfg;                           // path of the master configuration file
  Event* sync = nullptr;                     // timer synchronisation; owned
  InetListenInfo* listen = nullptr;          // owned
  int portNum = 0;
  int listenSocket = -1;                     // closed at destruction when above 0
  int eventReturnCode = 0;
  MvError* ApiProcess_errObj = nullptr;      // owned until taken
  int config_complete = 0;
  int receiveList = 0;
  uid_t processEuid = uid_t(-1);
  string processEuidName;
  Mutex transaction_mutex;

 private:
  void setError(MvError* e);

  std::unique_ptr<ConfigData> config_data;
  int model_loaded = 0;  // create() built the cluster model
};

#endif  // MORV_LIB_API_COMMON_API_PROCESS_H
