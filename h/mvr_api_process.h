// The process object of a command that opened the query interface: the
// command-side process (ApiProcess) with the resource manager it talks to.
// Made by mvr_init_resmgr, deleted by mvr_free_resmgr; reachable through
// ResourceManagerApiProcess::theResourceManagerApiProcess meanwhile. Used by
// the command's one thread.
#ifndef MORV_H_MVR_API_PROCESS_H
#define MORV_H_MVR_API_PROCESS_H

#include "lib/api/common/api_process.h"
#include "lib/util/mvstring.h"

class ResourceManagerApiProcess : public ApiProcess {
 public:
  ResourceManagerApiProcess();
  ~ResourceManagerApiProcess() override;

  static ResourceManagerApiProcess* theResourceManagerApiProcess;

  const char* myName() override { return "ResourceManagerApiProcess"; }

  // The resource manager host the queries go to (the first of the
  // configuration's list), and the name of the one that answered last.
  const string& resourceManagerHost() const { return resmgr_host; }
  const string& currentResourceManager() const { return current_resmgr; }
  void setResourceManagerHost(const string& h) { resmgr_host = h; }
  void setCurrentResourceManager(const string& h) { current_resmgr = h; }

 private:
  string resmgr_host;
  string current_resmgr;
};

#endif  // MORV_H_MVR_API_PROCESS_H
