// Energy coefficients and energy policy tags (see energy_tags.h).
#include "resmgr/energy_tags.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "lib/config/config_data.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/fwork/net_process.h"
#include "lib/job/mv_energy_tag.h"
#include "lib/job/power_management.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/protocol_versions.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "platform/mvrdbapi/mvrdbapi.h"
#include "resmgr/resmgr_daemon.h"

namespace {

// How long an operation waits for a pooled connection when every one is
// out (opening one may take a while on a loaded database server).
const int kConnectionWaitMs = 10000;

// Gives -1 for an empty name, a failed lookup and an unknown user alike. getpwnam_r returns 0 with
// a null result when no entry exists, so the return code alone cannot tell a hit from a miss and
// both are tested. Callers take a negative value as "no such user".
int userIdOf(const std::string& name) {
  if (name.empty()) return -1;
  struct passwd pw, *out = nullptr;
  char buf[1024];
  if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return -1;
  return static_cast<int>(pw.pw_uid);
}

// The selection of a job or step id; false when it is neither.
bool selectId(DBCondition& where, const std::string& id) {
  // A job id selects its steps by prefix, with a dot appended so that the number must end there:
  // "sched.example.org.12" becomes "sched.example.org.12." and matches "sched.example.org.12.1"
  // but not "sched.example.org.123.0". A step id must match in full.
  switch (classifyJobStepId(id)) {
    case ID_JOB:
      where.beginsWith("job_step_id", string((id + ".").c_str()));
      return true;
    case ID_STEP:
      where.equals("job_step_id", string(id.c_str()));
      return true;
    default:
      // The condition is left as it was here, so a caller that ignored the false result would run
      // a wider selection than was asked for.
      dprintfx(D_ALWAYS, "%s: %s is neither a job id nor a step id.\n", "EnergyTagStore", id.c_str());
      return false;
  }
}

// Reads the selected rows into tags, merging rows of one user and tag.
Vector<MvEnergyTag*> readTags(const DBCondition& where_in, const char* fn) {
  // The result stays empty on each failure path below, so callers cannot tell a failed read from
  // one without matching rows. The tags are allocated here and belong to the caller, who deletes
  // them.
  Vector<MvEnergyTag*> tags;
  DBConnectionPool* pool = DBConnectionPool::Instance();
  if (pool == nullptr) {
    dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", fn);
    return tags;
  }
  TxObject tx(pool, kConnectionWaitMs);
  if (!tx.hasConnection()) {
    dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", fn);
    return tags;
  }
  tx.setAutoCommit(false);
  // The order is added to a copy, since the caller's condition is const. Sorting by descending
  // frequency matters twice: the entries of each tag are appended in that order, and the first row
  // of a tag supplies its single-valued fields.
  DBCondition where = where_in;
  where.orderBy("frequency", true);
  dprintfx(D_DAEMON, "%s: Query condition: %s\n", fn, where.describe().c_str());
  TMVR_EnergyPolicyTag row;
  row.useAllColumns();
  if (!db_ok(tx.query(&row, where))) {
    dprintfx(D_ALWAYS, "%s: Failed to query energy policy tag from DB with condition: %s\n", fn,
             where.describe().c_str());
    return tags;
  }
  // Finds the tag already built for a user id and tag name. The same name used by two users makes
  // two tags.
  std::map<std::pair<int, std::string>, MvEnergyTag*> index;
  int rc;
  while (db_ok(rc = tx.fetch(&row))) {
    auto key = std::make_pair(row.userid(), std::string(row.energyTagName().c_str()));
    // A reference into the map: operator[] creates a null slot for a new key, and the assignment
    // below fills that slot, so the next row of this key finds the tag.
    MvEnergyTag*& t = index[key];
    if (t == nullptr) {
      t = new MvEnergyTag();
      // Step id, user name and last use come from the tag's first row only, the one with the
      // highest frequency. With rows at 1000 (step s.1.0) and 2000 (step s.2.0), the tag carries
      // s.2.0.
      t->energy_tag_name(row.energyTagName());
      t->user_id(row.userid());
      t->job_step_id(row.jobStepID());
      t->user_name(row.userName());
      t->last_update_time(row.lastUsedTime());
      tags.insert(t);
    }
    // Runs for the first row of a tag as well as later ones, so each row adds one entry.
    t->set_array_data(row.frequency(), row.estimatedEnergy(), row.energySaving(), row.estimatedExecTime(),
                      row.perfDegradation());
  }
  // DB_NO_DATA is the normal end of the rows. Another status means the read broke off, and the
  // partial tags are deleted so that nobody acts on an incomplete list.
  if (rc != DB_NO_DATA) {
    dprintfx(D_ALWAYS, "%s: Not all energy policy tag records are read out from DB.\n", fn);
    for (int i = 0; i < tags.size(); ++i) delete tags[i];
    tags.clear();
  }
  return tags;
}

}  // namespace

// Scans from the right and counts dots until a character that is neither digit nor dot.
// "sched.example.org.12" stops at the "g" with one dot, a job; "sched.example.org.12.0" stops
// there with two, a step; "sched.1.2.3" has three and is neither. Dots further left in the host
// name are not reached.
JobStepIdKind classifyJobStepId(const std::string& id) {
  // The length test comes first, so back() is not called on an empty string. The cast keeps
  // isdigit defined for bytes above 127.
  if (id.size() < 3 || !isdigit(static_cast<unsigned char>(id.back()))) return ID_NEITHER;
  int dots = 0;
  for (size_t i = id.size(); i-- > 0;) {
    char c = id[i];
    if (c == '.') {
      ++dots;
    } else if (!isdigit(static_cast<unsigned char>(c))) {
      break;
    }
  }
  return dots == 1 ? ID_JOB : dots == 2 ? ID_STEP : ID_NEITHER;
}

EnergyTagStore::EnergyTagStore(ResMgrDaemon* daemon) : daemon_(daemon) {}

int EnergyTagStore::open(const std::string& dsn, const std::string& cluster_name) {
  dsn_ = dsn;
  // Reset before anything can fail, so a failed open does not leave the id of an earlier database
  // in use. The readers and removers refuse to work while the id is below 1.
  cluster_id_ = -1;
  if (dsn.empty()) return -1;
  if (!DBConfig::initDBConnectionPool(dsn.c_str(), 1, 4)) {
    dprintfx(D_ALWAYS, "%s: The database connection pool for %s could not be opened.\n", __PRETTY_FUNCTION__,
             dsn.c_str());
    return -1;
  }
  // A null name asks for the table's only row instead of a row by name.
  cluster_id_ = DBConfig::getDBClusterID(cluster_name.empty() ? nullptr : cluster_name.c_str());
  return cluster_id_;
}

// Settles the data source, then the cluster id, then the coefficients, and gives up with 0 at the
// first that is missing. The cluster is switched to energy aware only after coefficients were
// read, so the flag is not raised without data to serve.
int EnergyTagStore::configure(bool reconfig) {
  std::string dsn, name;
  if (daemon_ != nullptr) {
    std::shared_ptr<const ConfigData> cfg = daemon_->configData();
    if (cfg) dsn = cfg->globalString("ENERGY_DATABASE").c_str();
    // A configuration kept in the database keeps the energy data there too.
    if (dsn.empty() && daemon_->configFromDatabase()) dsn = daemon_->configDatabase().c_str();
  }
  MvCluster* cluster = MvConfig::this_cluster;
  if (cluster != nullptr) name = cluster->getName().c_str();
  if (dsn.empty()) {
    // A reconfiguration may have dropped the database; clearing the id makes later tag reads and
    // removals return early.
    cluster_id_ = -1;
    dprintfx(D_DAEMON, "Warning: %s: DB is not configured, energy aware management will be disabled.\n",
             __PRETTY_FUNCTION__);
    return 0;
  }
  // A result below 1 means either that the pool failed or that the name was not found. Only the
  // second is worth another lookup, hence the test for a pool.
  if (open(dsn, name) < 1) {
    // The cluster's own name is not in the table: the only row will do.
    if (DBConnectionPool::Instance() != nullptr) cluster_id_ = DBConfig::getDBClusterID(nullptr);
  }
  if (cluster_id_ < 1) {
    dprintfx(D_ALWAYS,
             "Error: %s: Failed to get clusterID from table TMV_Cluster, all energy aware related DB operations "
             "will fail.\n",
             __PRETTY_FUNCTION__);
    return 0;
  }
  dprintfx(D_DAEMON, "%s: Cluster id %d in database %s.\n", __PRETTY_FUNCTION__, cluster_id_.load(), dsn.c_str());
  Vector<datum>* coeffs = readCoeffsFromDB(cluster_id_);
  if (coeffs == nullptr) return 0;
  if (cluster != nullptr) {
    cluster->set_energy_aware_enabled(1);
    cluster->set_energy_coeffs(*coeffs);
  }
  // Only the first configuration marks the machines; a reconfiguration skips this step.
  if (daemon_ != nullptr && !reconfig) daemon_->set_machines_energy_aware(1);
  // readCoeffsFromDB hands over buffers made with malloc inside a vector made with new, so each is
  // released in its own way, buffers first.
  for (int i = 0; i < coeffs->size(); ++i) free((*coeffs)[i].dptr);
  delete coeffs;
  return 1;
}

// The vector is created at the first row kept, so null stands for no usable rows as well as for a
// failure; an empty vector is not returned.
Vector<datum>* EnergyTagStore::readCoeffsFromDB(int id) {
  if (id < 1) return nullptr;
  DBConnectionPool* pool = DBConnectionPool::Instance();
  TxObject* tx = pool != nullptr ? new TxObject(pool, kConnectionWaitMs) : nullptr;
  if (tx == nullptr || !tx->hasConnection()) {
    dprintfx(D_ALWAYS, "%s: Could not get connection from the connection pool!\n", __PRETTY_FUNCTION__);
    // Also reached with a null tx when there is no pool; deleting null does nothing.
    delete tx;
    return nullptr;
  }
  tx->setAutoCommit(false);
  TMVR_EnergyCoEfficients row;
  row.useAllColumns();
  DBCondition where;
  where.equals("clusterID", id);
  Vector<datum>* out = nullptr;
  int rc = tx->query(&row, where);
  if (db_ok(rc)) {
    while (db_ok(rc = tx->fetch(&row))) {
      // One factor of 0.000001 or more keeps the row. A row with 0.0000001 in all six is skipped
      // as carrying no coefficients.
      bool all_small = true;
      for (int f = 0; f < 6; ++f)
        if (row.factor(f) >= 0.000001) all_small = false;
      if (all_small) continue;
      // The frequency goes first and the six factors follow at 1 to 6, giving 7 * 8 = 56 bytes.
      // The frequency is stored as a double so that the buffer is one uniform array.
      double values[7] = {static_cast<double>(row.frequency())};
      for (int f = 0; f < 6; ++f) values[f + 1] = row.factor(f);
      datum d;
      d.dsize = sizeof values;
      d.dptr = malloc(sizeof values);
      memcpy(d.dptr, values, sizeof values);
      if (out == nullptr) out = new Vector<datum>();
      out->insert(d);
    }
  }
  delete tx;
  // rc holds the status of the query, or of the last fetch when the query succeeded, so this one
  // test covers both. Rows gathered before a failed fetch are released, not returned as a partial
  // set.
  if (rc != DB_NO_DATA) {
    dprintfx(D_ALWAYS, "Error: %s: Error occured when reading coefficients records from DB, status=%d.\n",
             __PRETTY_FUNCTION__, rc);
    if (out != nullptr) {
      for (int i = 0; i < out->size(); ++i) free((*out)[i].dptr);
      delete out;
    }
    return nullptr;
  }
  if (out == nullptr) dprintfx(D_ALWAYS, "Error: %s: No coefficients records are found in DB.\n", __PRETTY_FUNCTION__);
  return out;
}

Vector<MvEnergyTag*> EnergyTagStore::readAllETagsFromDB() {
  // The atomic id is loaded once, so the value checked is the value used in the query even if
  // configure changes it meanwhile.
  int id = cluster_id_;
  if (id < 1) {
    dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", __PRETTY_FUNCTION__, id);
    return Vector<MvEnergyTag*>();
  }
  DBCondition where;
  where.equals("clusterID", id);
  return readTags(where, __PRETTY_FUNCTION__);
}

// Only the first element of each vector is used. An empty vector or empty first element sets no
// limit, and the limits given must all hold together.
Vector<MvEnergyTag*> EnergyTagStore::readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                                     const Vector<string>& ids) {
  int id = cluster_id_;
  if (id < 1) {
    dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", __PRETTY_FUNCTION__, id);
    return Vector<MvEnergyTag*>();
  }
  DBCondition where;
  where.equals("clusterID", id);
  if (users.size() > 0 && users[0].length() > 0) {
    int uid = userIdOf(users[0].c_str());
    // An unknown user ends the call with no tags; dropping the limit instead would return the tags
    // of other users.
    if (uid < 0) {
      dprintfx(D_ALWAYS, "%s: Failed to get userid with username=%s.\n", __PRETTY_FUNCTION__, users[0].c_str());
      return Vector<MvEnergyTag*>();
    }
    where.equals("userid", uid);
  }
  if (tags.size() > 0 && tags[0].length() > 0) where.equals("energy_tag_name", tags[0]);
  if (ids.size() > 0 && ids[0].length() > 0 && !selectId(where, ids[0].c_str())) return Vector<MvEnergyTag*>();
  return readTags(where, __PRETTY_FUNCTION__);
}

// Returns the number of rows, where the overload below returns the number of distinct names: a tag
// with rows at two frequencies counts 2 here and 1 there. Both arguments are required, so this
// form cannot be widened by leaving one out.
int EnergyTagStore::removeETagsFromDB(int user_id, const std::string& tag_name) {
  if (user_id < 0 || tag_name.empty()) {
    dprintfx(D_ALWAYS, "%s: Both userid and energy tag name should not be empty.\n", __PRETTY_FUNCTION__);
    return -1;
  }
  int id = cluster_id_;
  if (id < 1) {
    dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", __PRETTY_FUNCTION__, id);
    return -1;
  }
  DBConnectionPool* pool = DBConnectionPool::Instance();
  if (pool == nullptr) {
    dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", __PRETTY_FUNCTION__);
    return -1;
  }
  TxObject tx(pool, kConnectionWaitMs);
  if (!tx.hasConnection()) {
    dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", __PRETTY_FUNCTION__);
    return -1;
  }
  tx.setAutoCommit(false);
  DBCondition where;
  where.equals("clusterID", id).equals("userid", user_id).equals("energy_tag_name", string(tag_name.c_str()));
  TMVR_EnergyPolicyTag row;
  long long count = 0;
  // Counting inside the same transaction supplies the return value and lets the call end without a
  // delete when nothing matches.
  if (!db_ok(tx.count(&row, where, &count))) return -1;
  if (count == 0) {
    dprintfx(D_DAEMON, "%s: No energy policy tag was found with condition: %s.\n", __PRETTY_FUNCTION__,
             where.describe().c_str());
    return 0;
  }
  dprintfx(D_DAEMON, "%s: Total %lld records were found with condition: %s\n", __PRETTY_FUNCTION__, count,
           where.describe().c_str());
  // Autocommit is off, so the delete takes effect only with the commit. The || skips the commit
  // after a failed delete, and either failure leads to the rollback.
  if (!db_ok(tx.remove(&row, where)) || !db_ok(tx.commit())) {
    dprintfx(D_ALWAYS, "%s: Failed to remove the energy policy tag %s.\n", __PRETTY_FUNCTION__, tag_name.c_str());
    tx.rollback();
    return -1;
  }
  dprintfx(D_DAEMON, "%s: Remove the energy policy tag %s.\n", __PRETTY_FUNCTION__, tag_name.c_str());
  return static_cast<int>(count);
}

// Reads the matching tag names first, then deletes with the same condition in the same
// transaction. The user id is always part of the condition; the other arguments narrow it only
// when given, so with both texts empty and 'before' at 0 it covers all tags of that user in the
// cluster.
int EnergyTagStore::removeETagsFromDB(int user_id, const std::string& tag_name, const std::string& job_step_id,
                                      int64_t before) {
  int id = cluster_id_;
  if (id < 1) {
    dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", __PRETTY_FUNCTION__, id);
    return -1;
  }
  DBCondition where;
  where.equals("clusterID", id).equals("userid", user_id);
  if (!tag_name.empty()) where.equals("energy_tag_name", string(tag_name.c_str()));
  // A malformed id refuses the whole request. Going on without that limit would delete more than
  // was asked for.
  if (!job_step_id.empty() && !selectId(where, job_step_id)) return -1;
  // The deadline is compared in 64 bits: one past the column's range is
  // later than every last use, so it limits nothing.
  if (before > 0 && before <= INT32_MAX) where.lessThan("last_used_time", static_cast<int>(before));
  DBConnectionPool* pool = DBConnectionPool::Instance();
  if (pool == nullptr) {
    dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", __PRETTY_FUNCTION__);
    return -1;
  }
  TxObject tx(pool, kConnectionWaitMs);
  if (!tx.hasConnection()) {
    dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", __PRETTY_FUNCTION__);
    return -1;
  }
  tx.setAutoCommit(false);
  TMVR_EnergyPolicyTag row;
  row.useColumns({TMVR_EnergyPolicyTag::ENERGY_TAG_NAME});
  // A tag has one row per frequency, so the set reduces the rows to distinct names, for the log
  // and for the result.
  std::set<std::string> names;
  int rc = tx.query(&row, where);
  if (db_ok(rc)) {
    while (db_ok(rc = tx.fetch(&row))) names.insert(row.energyTagName().c_str());
  }
  // Nothing has been deleted yet, so a broken read ends the call with the rows untouched.
  if (rc != DB_NO_DATA) {
    dprintfx(D_ALWAYS, "%s: Not all energy policy tag records are read out from DB.\n", __PRETTY_FUNCTION__);
    return -1;
  }
  if (names.empty()) {
    dprintfx(D_DAEMON, "%s: No energy policy tags were found from DB.\n", __PRETTY_FUNCTION__);
    return 0;
  }
  std::string list;
  for (const std::string& n : names) {
    dprintfx(D_DAEMON, "Remove Energy Policy Tag: userid=%d, tag name=%s\n", user_id, n.c_str());
    list += (list.empty() ? "" : " ") + n;
  }
  TMVR_EnergyPolicyTag all;
  if (!db_ok(tx.remove(&all, where)) || !db_ok(tx.commit())) {
    dprintfx(D_ALWAYS, "%s: Failed to remove the energy policy tags %s.\n", __PRETTY_FUNCTION__, list.c_str());
    tx.rollback();
    return -1;
  }
  dprintfx(D_DAEMON, "%s: Removed the energy policy tags %s.\n", __PRETTY_FUNCTION__, list.c_str());
  return static_cast<int>(names.size());
}

// Removes tag by tag, each in a transaction of its own, so one failure is logged and the remaining
// tags are still tried.
void EnergyTagStore::manage_stale_tag(time_t now, int64_t period) {
  dprintfx(D_DAEMON, "%s: Enter(%lld).\n", __PRETTY_FUNCTION__, static_cast<long long>(period));
  Vector<MvEnergyTag*> tags = readAllETagsFromDB();
  dprintfx(D_DAEMON, "%s: size = %d\n", __PRETTY_FUNCTION__, tags.size());
  for (int i = 0; i < tags.size(); ++i) {
    MvEnergyTag* t = tags[i];
    // The subtraction is done in 64 bits and the limit is inclusive. With now 1000000 and period
    // 172800, a last use at 827200 is exactly 172800 old and goes; one at 827201 stays.
    if (static_cast<int64_t>(now) - t->last_update_time() >= period) {
      // A result of 0, when another call removed the rows after the read above, also counts as
      // success.
      if (removeETagsFromDB(t->user_id(), t->energy_tag_name().c_str()) != -1) {
        dprintfx(D_DAEMON, "%s: remove the staled energy tag (%s,%d) from the database!\n", __PRETTY_FUNCTION__,
                 t->energy_tag_name().c_str(), t->user_id());
      } else {
        dprintfx(D_ALWAYS, "%s: ERROR: Can't remove the staled energy tag (%s,%d)!\n", __PRETTY_FUNCTION__,
                 t->energy_tag_name().c_str(), t->user_id());
      }
    }
    delete t;
  }
  dprintfx(D_DAEMON, "%s: Leave(%lld).\n", __PRETTY_FUNCTION__, static_cast<long long>(period));
}

// ---------------------------------------------------------------------------
// 248 and 249.

void EnergyTagStore::deleteEnergyTag(RmDeleteETagCmdInboundTransaction& t) {
  // Reads the request, checks that it may be served and answers with one number: the count of tag
  // names removed, -1 for a refusal or failure, -2 when energy awareness is off.
  dprintfx(D_DAEMON, "DeleteEnergyTagCmd: begin.\n");
  // A peer of such a version gets no answer, and nothing is read from its stream.
  if (t.remoteVersion() <= kLastVersionWithoutPowerManagement) {
    dprintfx(D_DAEMON, "DeleteEnergyTagCmd: end.\n");
    return;
  }
  MvStream* s = t.getStream();
  s->decode();
  string user_name, job_id, etag_name;
  int64_t deadline = 0;
  const char* field = nullptr;
  // The fields are read in the order they are sent. The chain stops at the first that fails and
  // keeps its name for the log.
  if (!s->route(user_name)) {
    field = "user_name";
  } else if (!s->route(job_id)) {
    field = "job_id";
  } else if (!s->route(etag_name)) {
    field = "etag_name";
  } else if (!s->route(deadline)) {
    field = "deadline";
  }
  // Done on success and failure alike, so the rest of the record is passed over before the answer
  // goes out.
  s->skiprecord();
  if (field != nullptr) {
    dprintfx(D_ALWAYS, "%s: Error receiving %s. \n", __PRETTY_FUNCTION__, field);
    // A peer that waits always gets an answer.
    t.setStreamStatus(t.send_ack(-1));
    return;
  }
  MvCluster* c = MvConfig::this_cluster;
  if (c == nullptr || !c->get_energy_aware_enabled()) {
    dprintfx(D_ALWAYS, "%s: Energy aware has been disabled for this cluster.\n", __PRETTY_FUNCTION__);
    t.setStreamStatus(t.send_ack(-2));
    return;
  }
  // Only the caller's own tags: the caller is the user the kernel proves
  // at the other end of the Unix-domain socket.
  uid_t uid;
  string caller;
  int rc;
  // The user name is looked up only when the uid was obtained; without both, the request is
  // refused.
  if (mvr_peer_uid(s->get_fd(), uid) != 0 || mvr_user_name(uid, caller) != 0) {
    dprintfx(D_ALWAYS, "DeleteEnergyTagCmd: the request from %s does not come over the local socket; refused.\n",
             t.peerName());
    rc = -1;
  } else if (user_name.length() > 0 && user_name != caller) {
    // The name in the request can only confirm the caller. An empty one stands for the caller's
    // own tags.
    dprintfx(D_ALWAYS, "DeleteEnergyTagCmd: %s may not remove the energy tags of %s; refused.\n", caller.c_str(),
             user_name.c_str());
    rc = -1;
  } else {
    // Uses the uid taken from the socket, not one derived from the name sent. Empty texts and a
    // deadline of 0 set no limit.
    rc = removeETagsFromDB(static_cast<int>(uid), etag_name.c_str(), job_id.c_str(), deadline);
  }
  t.setStreamStatus(t.send_ack(rc));
  dprintfx(D_DAEMON, "DeleteEnergyTagCmd: end.\n");
}

// Answers with a flag, then the S3 state if this machine has a region, then the coefficients if
// the flag is 1, then the end of the record. The receiver must expect the same fields in the same
// order. A failed send sets the stream status to 0 and ends the reply there.
void EnergyTagStore::getCoefficients(GetEnergyCoEfficientsCommand& t) {
  dprintfx(D_DAEMON, "%s: Enter\n", __PRETTY_FUNCTION__);
  dprintfx(D_DAEMON, "ResMgr: get coefficients for machine %s!\n", t.peerName());
  MvStream* s = t.getStream();
  s->encode();
  MvCluster* c = MvConfig::this_cluster;
  int has_data = c != nullptr && c->get_energy_aware_enabled() ? 1 : 0;
  dprintfx(D_DAEMON, has_data ? "%s: energy function is enabled\n" : "%s: energy function is disabled\n",
           __PRETTY_FUNCTION__);
  const char* node = t.peerName();
  if (!s->route(has_data)) {
    dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send hasData for node %s.\n", __PRETTY_FUNCTION__, node);
    t.setStreamStatus(0);
    return;
  }
  // The S3 field is left out altogether, not sent as 0, when there is no daemon, no own machine or
  // no region name.
  ResMgrMachine* own = daemon_ != nullptr ? daemon_->getmyMvMachine() : nullptr;
  if (own != nullptr && own->get_region().length() > 0) {
    int s3 = daemon_->_s3_support.load() ? 1 : 0;
    if (!s->route(s3)) {
      dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send s3 state (%d) for node %s.\n", __PRETTY_FUNCTION__, s3, node);
      t.setStreamStatus(0);
      return;
    }
  }
  // The flag is 1 only when the cluster exists, so c is not null here.
  if (has_data) {
    // The coefficients: their count, then seven doubles each.
    int ok = c->route_energy_coeffs(*s);
    if (!ok) {
      t.setStreamStatus(0);
      return;
    }
  }
  if (!s->endofrecord(TRUE)) {
    dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send end of record for node %s.\n", __PRETTY_FUNCTION__, node);
    t.setStreamStatus(0);
    return;
  }
  dprintfx(D_DAEMON, "%s: Leave\n", __PRETTY_FUNCTION__);
}
