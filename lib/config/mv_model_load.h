// Builds the cluster model from a configuration that was read and checked
// (lib/config/config_data.h): the cluster object with its regions, the
// machine groups, and one machine per machine stanza with its adapters and
// its group instance, in the process's tables.
#ifndef MORV_LIB_CONFIG_MV_MODEL_LOAD_H
#define MORV_LIB_CONFIG_MV_MODEL_LOAD_H

class ConfigData;
class MvCluster;

// Builds the model of 'cfg'. Machines and groups go into the process's
// tables (machines already there are updated in place, so references that
// holders keep stay valid); the new cluster object is returned with one
// reference for the caller, who installs it (mv_install_cluster). The
// configuration count of every object built or updated is the new value
// of MvConfig::global_config_count. Returns null only for a null 'cfg'.
MvCluster* mv_load_model(const ConfigData* cfg);

// The cluster-wide part of the model of 'cfg', for a command that asks the
// resource manager for the machines instead of modelling them: the cluster
// object with its settings, its regions, and the names of its machines
// (machine list and submit-only list), without a machine or machine-group
// object. Returned as mv_load_model returns it; null only for a null 'cfg'.
MvCluster* mv_load_cluster_model(const ConfigData* cfg);

// Makes 'c' the process's cluster object (MvConfig::this_cluster), taking
// over the caller's reference and releasing the previous object's. The
// caller holds the configuration lock for write.
void mv_install_cluster(MvCluster* c);

// Frees the model a program loaded, when it is done with it: releases the
// process's cluster object (under the configuration lock, which the caller
// must not hold) and empties the machine-group and machine tables. Objects
// that holders still reference live until they are released. A later
// mv_load_model builds everything afresh.
void mv_unload_model();

#endif  // MORV_LIB_CONFIG_MV_MODEL_LOAD_H
