// A row of the energy policy tag table: one row per tag of a user and
// processor frequency, with the figures measured or estimated for the
// user's tagged job steps at that frequency.
#ifndef MORV_PLATFORM_MVRDBAPI_TMVR_ENERGY_POLICY_TAG_H
#define MORV_PLATFORM_MVRDBAPI_TMVR_ENERGY_POLICY_TAG_H

#include "platform/mvrdbapi/db_row.h"

class TMVR_EnergyPolicyTag : public DBRow {
 public:
  enum Column {
    CLUSTER_ID,
    USER_ID,
    ENERGY_TAG_NAME,
    JOB_STEP_ID,
    USER_NAME,
    LAST_USED_TIME,
    FREQUENCY,
    ESTIMATED_ENERGY,
    ENERGY_SAVING,
    ESTIMATED_EXEC_TIME,
    PERF_DEGRADATION,
    COLUMN_COUNT
  };

  TMVR_EnergyPolicyTag();
  const std::type_info& typeinfo() const override { return typeid(TMVR_EnergyPolicyTag); }

  int clusterID() const { return getInt(CLUSTER_ID); }
  int userid() const { return getInt(USER_ID); }
  const string& energyTagName() const { return getText(ENERGY_TAG_NAME); }
  // "schedd host.job number.step number"
  const string& jobStepID() const { return getText(JOB_STEP_ID); }
  const string& userName() const { return getText(USER_NAME); }
  // Seconds since the epoch.
  int lastUsedTime() const { return getInt(LAST_USED_TIME); }
  int frequency() const { return getInt(FREQUENCY); }
  double estimatedEnergy() const { return getDouble(ESTIMATED_ENERGY); }
  // Percentages.
  double energySaving() const { return getDouble(ENERGY_SAVING); }
  int estimatedExecTime() const { return getInt(ESTIMATED_EXEC_TIME); }
  double perfDegradation() const { return getDouble(PERF_DEGRADATION); }

  void clusterID(int v) { setInt(CLUSTER_ID, v); }
  void userid(int v) { setInt(USER_ID, v); }
  void energyTagName(const string& v) { setText(ENERGY_TAG_NAME, v); }
  void jobStepID(const string& v) { setText(JOB_STEP_ID, v); }
  void userName(const string& v) { setText(USER_NAME, v); }
  void lastUsedTime(int v) { setInt(LAST_USED_TIME, v); }
  void frequency(int v) { setInt(FREQUENCY, v); }
  void estimatedEnergy(double v) { setDouble(ESTIMATED_ENERGY, v); }
  void energySaving(double v) { setDouble(ENERGY_SAVING, v); }
  void estimatedExecTime(int v) { setInt(ESTIMATED_EXEC_TIME, v); }
  void perfDegradation(double v) { setDouble(PERF_DEGRADATION, v); }
};

#endif  // MORV_PLATFORM_MVRDBAPI_TMVR_ENERGY_POLICY_TAG_H
