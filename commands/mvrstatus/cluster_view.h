// The cluster level of the machine status command: the short block of
// counts, the long block of unavailable and absent machines and region
// managers, the energy coefficients, and the region listing of -d. Also the
// two text routines the machine records use. Records are heap objects owned
// by the caller; their texts are malloc copies.
#ifndef MORV_COMMANDS_MVRSTATUS_CLUSTER_VIEW_H
#define MORV_COMMANDS_MVRSTATUS_CLUSTER_VIEW_H

#include "commands/mvrstatus/status_common.h"
#include "lib/util/simple_vector.h"
#include "lib/util/vector.h"

class MvCluster;
class MvRegion;

namespace mvrstatus {

struct CLUSTER_STATUS_SHORT {
  int total_machine;
  int absent_machine;
  int schedd_total;
  int schedd_avail;
  int job_steps_in_queue;
  int startd_total;
  int startd_avail;
  int tasks_running;
  int region_total;
  int active_region_manager;
  char* central_manager;   // never filled
  char* resource_manager;  // not printed
  int startd_down;
  int startd_drained;
  int startd_draining;
  int startd_flush;  // never counted
  int startd_suspend;
  int schedd_down;
  int schedd_drained;
  int schedd_draining;
  int region_manager_down;
  int region_manager_alternate;
  int startd_standby;
};

struct CLUSTER_STATUS_LONG {
  char** unavailable_machine_names;  // three parallel null-terminated arrays
  char** unavailable_machine_schedd_states;
  char** unavailable_machine_startd_states;
  char** absent_machine_names;
  char* central_manager;  // never filled
  char* resource_manager;
  char* cluster_name;
};

struct REGION_STATUS {
  char* name;
  char* active_region_mgr;
};

struct ENERGY_COEFFICIENTS {
  double power_frequency;
  double power_factor_a;
  double power_factor_b;
  double power_factor_c;
  double power_factor_d;
  double power_factor_e;
  double power_factor_f;
};

struct ENERGY_COEFFS_STATUS {
  ENERGY_COEFFS_STATUS() : energy_coefficients(0, 5) {}
  SimpleVector<ENERGY_COEFFICIENTS> energy_coefficients;
};

// 'region_array' is the null-terminated result of the regions query, or
// null. Reads that fail leave their fields at zero.
void CreateClusterStatusShort(MvCluster* mv_cluster, CLUSTER_STATUS_SHORT* status, string cluster_name,
                              MvRegion** region_array, void* rm_handle);
// Exits 1 (after the error's explanation) when the absent list cannot be
// read.
void CreateClusterStatusLong(MvCluster* mv_cluster, CLUSTER_STATUS_LONG* status, string cluster_name,
                             void* rm_handle);
void DisplayClusterShortFormat(int showType, CLUSTER_STATUS_SHORT* status);
void DisplayClusterLongFormat(int showType, CLUSTER_STATUS_LONG* status, MvRegion** region_array);
void DisplayRegionFormat(REGION_STATUS* status);

void CreateEnergyCoeffsStatusShort(MvCluster* mv_cluster, ENERGY_COEFFS_STATUS* status_vec, string cluster_name);
void DisplayEnergyCoeffsStatusShort(int showType, ENERGY_COEFFS_STATUS* status);

// The strings joined into one malloc text of at most 8190 characters; with
// 'delimit' each later string is preceded by a newline and 22 blanks.
char* VectorStringToChar3(Vector<string>* pv_string, int delimit);
// Copies at most 'max_len' characters of 'source_str' into 'buffer'.
char* truncate_string(char* buffer, const char* source_str, int max_len);

// Frees the texts of the records (not the records).
void FreeClusterStatusShort(CLUSTER_STATUS_SHORT* status);
void FreeClusterStatusLong(CLUSTER_STATUS_LONG* status);

}  // namespace mvrstatus

#endif  // MORV_COMMANDS_MVRSTATUS_CLUSTER_VIEW_H
