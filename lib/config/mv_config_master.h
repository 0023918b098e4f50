// The master's configuration object: what the master keeps of the
// configuration besides the model, namely the raw configuration buffers
// when the configuration was read from the database.
#ifndef MORV_LIB_CONFIG_MV_CONFIG_MASTER_H
#define MORV_LIB_CONFIG_MV_CONFIG_MASTER_H

#include <cstdlib>

#include "lib/config/mv_config.h"
#include "lib/util/datum.h"
#include "lib/util/vector.h"

class MvConfigMaster : public MvConfig {
 public:
  MvConfigMaster() {}
  ~MvConfigMaster() override {
    for (int i = 0; i < rawconfig_buffers.size(); ++i) free(rawconfig_buffers[i].dptr);
  }
  const char* type_name() const override { return "MvConfigMaster"; }
  void init_default() override {}
  // The raw buffers (malloc memory, owned by the object); empty unless the
  // configuration came from the database.
  Vector<datum>& get_rawconfig_buffers() { return rawconfig_buffers; }

 private:
  Vector<datum> rawconfig_buffers;
};

#endif  // MORV_LIB_CONFIG_MV_CONFIG_MASTER_H
