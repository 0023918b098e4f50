// A row of the energy coefficient table: one row per cluster and processor
// frequency, with the six factors of the energy model.
#ifndef MORV_PLATFORM_MVRDBAPI_TMVR_ENERGY_COEFFICIENTS_H
#define MORV_PLATFORM_MVRDBAPI_TMVR_ENERGY_COEFFICIENTS_H

#include "platform/mvrdbapi/db_row.h"

class TMVR_EnergyCoEfficients : public DBRow {
 public:
  enum Column { CLUSTER_ID, FREQUENCY, FACTOR_A, FACTOR_B, FACTOR_C, FACTOR_D, FACTOR_E, FACTOR_F, COLUMN_COUNT };

  TMVR_EnergyCoEfficients();
  const std::type_info& typeinfo() const override { return typeid(TMVR_EnergyCoEfficients); }

  int clusterID() const { return getInt(CLUSTER_ID); }
  int frequency() const { return getInt(FREQUENCY); }
  // Factor 0 to 5: a to f.
  double factor(int i) const { return getDouble(FACTOR_A + i); }
  void clusterID(int v) { setInt(CLUSTER_ID, v); }
  void frequency(int v) { setInt(FREQUENCY, v); }
  void factor(int i, double v) { setDouble(FACTOR_A + i, v); }
};

#endif  // MORV_PLATFORM_MVRDBAPI_TMVR_ENERGY_COEFFICIENTS_H
