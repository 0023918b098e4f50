// The configuration object of the commands: a plain configuration stanza
// object that holds nothing beyond the MvConfig part. A command reads the
// node's configuration through its process object (ApiProcess::config) and
// the cluster model; this object is what the process's allocateConfig hook
// gives the code that asks for one. Not shared between threads.
#ifndef MORV_LIB_CONFIG_MV_CONFIG_API_H
#define MORV_LIB_CONFIG_MV_CONFIG_API_H

#include "lib/config/mv_config.h"

class MvConfigApi : public MvConfig {
 public:
  MvConfigApi() {}
  ~MvConfigApi() override {}

  const char* type_name() const override { return "MvConfigApi"; }
  // Nothing of its own to default.
  void init_default() override {}
  int default_is_initialized() override { return 1; }
};

#endif  // MORV_LIB_CONFIG_MV_CONFIG_API_H
