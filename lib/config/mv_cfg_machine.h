// The configurator's machine: a machine that also keeps the configuration
// statements it was given as texts, expandable and not.
#ifndef MORV_LIB_CONFIG_MV_CFG_MACHINE_H
#define MORV_LIB_CONFIG_MV_CFG_MACHINE_H

#include "lib/config/mv_config.h"
#include "lib/config/mv_machine.h"

class MvCfgMachine : public MvMachine {
 public:
  explicit MvCfgMachine(const string& n = string()) : MvMachine(n) {
    globalNonExpandableConfigStrings = new ConfigStringContainer();
    globalExpandableConfigStrings = new ConfigStringContainer();
    globalNonExpandableConfigStrings->get_ref("MvCfgMachine");
    globalExpandableConfigStrings->get_ref("MvCfgMachine");
  }
  ~MvCfgMachine() override {
    globalNonExpandableConfigStrings->rel_ref("MvCfgMachine");
    globalExpandableConfigStrings->rel_ref("MvCfgMachine");
  }
  static MvCfgMachine* allocateMvCfgMachine() { return new MvCfgMachine(); }

  int cfg_flags = 0;
  ConfigStringContainer* globalNonExpandableConfigStrings;  // referenced
  ConfigStringContainer* globalExpandableConfigStrings;     // referenced
};

#endif  // MORV_LIB_CONFIG_MV_CFG_MACHINE_H
