// Energy coefficients and energy policy tags in the database: reading the
// cluster's coefficients, reading tags for the energy-tag query, removing
// tags on request (248) and when stale, and answering the coefficient
// request (249).
//
// The database is the ODBC data source of the cluster keyword
// ENERGY_DATABASE, reached through the process's connection pool; the
// local cluster is the row of TMV_Cluster named as the cluster (or the
// only row). Every value is a bound parameter; a job-id prefix is matched
// literally (wildcards escaped).
//
// Thread-safety: every member may be called from any thread; each call
// takes its own pooled connection.
#ifndef MORV_RESMGR_ENERGY_TAGS_H
#define MORV_RESMGR_ENERGY_TAGS_H

#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <string>

#include "lib/util/datum.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class MvEnergyTag;
class ResMgrDaemon;
class RmDeleteETagCmdInboundTransaction;
class GetEnergyCoEfficientsCommand;

// How a job step id limits a selection.
enum JobStepIdKind { ID_NEITHER, ID_JOB, ID_STEP };
// A text of 3 characters or more ending in a digit whose trailing run of
// digits and dots holds one dot is a job id, two dots a step id.
JobStepIdKind classifyJobStepId(const std::string& id);

class EnergyTagStore {
 public:
  // 'daemon' may be null (tests): then the cluster settings are not read.
  explicit EnergyTagStore(ResMgrDaemon* daemon);

  // Opens the pool of 'dsn' and reads the local cluster's id (-1 when it
  // cannot). An empty 'dsn' leaves the store without a database.
  int open(const std::string& dsn, const std::string& cluster_name);
  void setClusterId(int id) { cluster_id_ = id; }
  int clusterId() const { return cluster_id_; }

  // At the first configuration and each reconfiguration: opens the
  // database of the configuration, reads the coefficients into the
  // cluster and marks the machines. 1 when coefficients were read.
  int configure(bool reconfig);

  // One datum of seven doubles (frequency, factors a to f) per row whose
  // factors are not all below 0.000001; null when none or on failure. The
  // caller frees the buffers and the vector.
  Vector<datum>* readCoeffsFromDB(int cluster_id);
  // The tags, one per user and tag name, their entries by frequency,
  // highest first. Empty on any failure.
  Vector<MvEnergyTag*> readAllETagsFromDB();
  Vector<MvEnergyTag*> readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                       const Vector<string>& ids);
  // Removes the rows of one user id and tag name: the rows removed, 0 when
  // none matched, -1 on failure.
  int removeETagsFromDB(int user_id, const std::string& tag_name);
  // Removes the tags of 'user_id' limited by tag name, job or step id and
  // last use before 'before' (when above 0): the distinct tag names
  // removed, 0 when none, -1 on failure.
  int removeETagsFromDB(int user_id, const std::string& tag_name, const std::string& job_step_id, int64_t before);
  // Removes the tags last used at least 'period' seconds before 'now'.
  void manage_stale_tag(time_t now, int64_t period);

  void deleteEnergyTag(RmDeleteETagCmdInboundTransaction& t);
  void getCoefficients(GetEnergyCoEfficientsCommand& t);

 private:
  ResMgrDaemon* daemon_;
  std::atomic<int> cluster_id_{-1};
  std::string dsn_;
};

#endif  // MORV_RESMGR_ENERGY_TAGS_H
