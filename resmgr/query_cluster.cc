// The cluster query (18), the region query (207) and the energy-tag query
// (247). They answer from the cluster object, which the query source hands
// out under the configuration lock held for read, and from the energy tags
// the source reads.
#include <vector>

#include "lib/config/mv_cluster.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/all_commands.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "resmgr/query_service.h"

// Sends the cluster object, whole for QUERY_ALL or as the carrier of the energy coefficients for
// QUERY_ENERGY. If both flags are set, QUERY_ALL wins.
void QueryClusters::do_command() {
  dprintfx(D_DAEMON, "Got Query clusters command\n");
  dprintfx(D_TRANSACTION, "@@@ QueryClusters\n");
  QueryParms* q = receive_request("QueryClusters");
  if (q == nullptr) return;
  CmdT = q->getFlag();
  set_route_word(MV_XactAPI, QueryClustersCmd);
  stream->encode();

  QuerySource* src = source();
  MvCluster* c = src != nullptr ? src->cluster() : nullptr;
  // The reference is taken before releaseCluster gives up the configuration lock. It keeps the
  // cluster alive while it is routed, so a slow client does not hold up that lock.
  if (c != nullptr) c->get_ref("virtual void QueryClusters::do_command()");
  if (src != nullptr) src->releaseCluster();

  if (CmdT & QUERY_ALL) {
    // A missing cluster counts as a failed send, and route_object is not called with null.
    int ok = c != nullptr && route_object(c);
    streamStatus = ok;
    if (!ok) {
      dprintfx(D_ALWAYS, "Cannot send cluster\n");
      if (c != nullptr) c->rel_ref("virtual void QueryClusters::do_command()");
      delete q;
      return;
    }
  } else if (CmdT & QUERY_ENERGY) {
    // The coefficients travel with the cluster object that carries them.
    if (c != nullptr && c->get_energy_aware_enabled()) {
      // A failure here is only logged, and the ending integer is still attempted. With energy
      // awareness off, the reply is that integer alone.
      if (!route_object(c)) dprintfx(D_ALWAYS, "Cannot send cluster energy coefficients status.\n");
    }
  } else {
    dprintfx(D_ALWAYS, "Unknown query machines command type\n");
  }
  send_ending_integer();
  clear_route_word();
  if (c != nullptr) c->rel_ref("virtual void QueryClusters::do_command()");
  delete q;
}

void QueryRegions::set_thread_control() { transactionReleaseControl(); }

void QueryRegions::do_command() {
  static const char fn[] = "virtual void QueryRegions::do_command()";
  dprintfx(D_DAEMON, "Got Query regions command\n");
  dprintfx(D_TRANSACTION, "@@@ QueryRegions\n");
  QueryParms* q = receive_request("QueryRegions");
  if (q == nullptr) return;
  CmdT = q->getFlag();
  set_route_word(MV_XactAPI, QueryRegionsCmd);
  stream->encode();
  if (!(CmdT & QUERY_ALL)) {
    dprintfx(D_ALWAYS, "Unknown query regions command type\n");
  } else {
    // Each region is held by a reference while it is routed; the list is
    // taken under the configuration lock, the routing happens outside it.
    std::vector<MvRegion*> regions;
    QuerySource* src = source();
    MvCluster* c = src != nullptr ? src->cluster() : nullptr;
    if (c != nullptr) {
      for (int i = 0; i < c->regionCount(); ++i) {
        MvRegion* r = c->regionAt(i);
        if (r == nullptr) continue;
        r->get_ref(fn);
        regions.push_back(r);
      }
    }
    if (src != nullptr) src->releaseCluster();
    // The index outlives the loop so that the clean-up below can go on where sending stopped. If
    // region 2 of 5 fails, regions 0 and 1 have been released here, and the second loop releases
    // 2, 3 and 4.
    size_t i = 0;
    for (; i < regions.size(); ++i) {
      string name;
      regions[i]->get_name(name);
      dprintfx(D_DAEMON, "mvrstatus: send region %s\n", name.c_str());
      streamStatus = route_object(regions[i]);
      if (!streamStatus) {
        dprintfx(D_ALWAYS, "Cannot send region %s\n", name.c_str());
        clear_route_word();
        break;
      }
      regions[i]->rel_ref(fn);
    }
    for (; i < regions.size(); ++i) regions[i]->rel_ref(fn);
    if (streamStatus) dprintfx(D_ALWAYS, "mvrstatus: All regions sent\n");
  }
  send_ending_integer();
  clear_route_word();
  delete q;
}

// do_command sets the pointer to null after its own delete, so the request is not deleted twice.
QueryEnergyTags::~QueryEnergyTags() { delete QObjPtr; }

void QueryEnergyTags::set_thread_control() { transactionReleaseControl(); }

void* QueryEnergyTags::specificationVector() { return QObjPtr != nullptr ? &QObjPtr->queryEnums() : nullptr; }

// A query that fails validation is answered with the ending integer and no records.
int QueryEnergyTags::validateFailure() {
  dprintfx(D_DAEMON, "Validation check failed for Query, returning null step\n");
  stream->encode();
  send_ending_integer();
  return streamStatus;
}

void QueryEnergyTags::do_command() {
  static const char fn[] = "virtual void QueryEnergyTags::do_command()";
  dprintfx(D_DAEMON, "@@@ QueryEnergyTags\n");
  QObjPtr = receive_request("QueryEnergyTags");
  if (QObjPtr == nullptr) return;
  CmdUserList = QObjPtr->userList();
  CmdStepList = QObjPtr->stepList();
  CmdETagList = QObjPtr->etagList();
  CmdJobList = QObjPtr->jobList();
  // Step ids take precedence: when the request carries both steps and jobs, the jobs are not used.
  Vector<string> ids(0, 5);
  if (CmdStepList.size() > 0) {
    ids = CmdStepList;
    dprintfx(D_DAEMON, "QueryEnergyTags: job step id = %s\n", CmdStepList[0].c_str());
  } else if (CmdJobList.size() > 0) {
    ids = CmdJobList;
    dprintfx(D_DAEMON, "QueryEnergyTags: job id = %s\n", CmdJobList[0].c_str());
  }
  if (CmdUserList.size() > 0) dprintfx(D_DAEMON, "QueryEnergyTags: energy tag user = %s\n", CmdUserList[0].c_str());
  if (CmdETagList.size() > 0) dprintfx(D_DAEMON, "QueryEnergyTags: energy tag = %s\n", CmdETagList[0].c_str());
  CmdT = QObjPtr->getFlag();
  dprintfx(D_DAEMON, "QueryEnergyTags: by %s from %s: start\n", CmdUser.c_str(), peer_name());
  set_route_word(MV_XactCommand, QueryEnergyTagCmd);
  stream->encode();

  QuerySource* src = source();
  MvCluster* c = src != nullptr ? src->cluster() : nullptr;
  // Only this flag is needed from the cluster, so it is read under the lock and no reference is
  // taken. A missing source or cluster counts as disabled.
  int enabled = c != nullptr && c->get_energy_aware_enabled();
  if (src != nullptr) src->releaseCluster();
  if (!enabled) {
    dprintfx(D_ALWAYS, "Error: %s: Energy aware has been disabled for this cluster.\n", fn);
    // Sent in the place of the tag count. A real count is 0 or more, so the reader can tell a
    // disabled cluster from one without matching tags.
    int disabled = -2;
    streamStatus = stream->route(disabled);
    send_ending_integer();
    clear_route_word();
    delete QObjPtr;
    QObjPtr = nullptr;
    return;
  }
  std::vector<Context*> tags;
  if (CmdT & QUERY_ALL) {
    // The source needs no null test from here on: enabled can be nonzero only if a cluster was
    // found, and that requires a source.
    src->readAllETags(tags);
  } else {
    src->readETags(CmdUserList, CmdETagList, ids, tags);
  }
  int n = static_cast<int>(tags.size());
  // The count goes out before the tags, and it includes null entries. If sending stops early at a
  // null or a failure, the reader has been promised more than arrives, which the log line after
  // the loop records.
  streamStatus = stream->route(n);
  int sent = 0;
  for (Context* t : tags) {
    if (t == nullptr || !streamStatus) break;
    streamStatus = route_object(t);
    if (!streamStatus) {
      dprintfx(D_ALWAYS, "Error: %s: Failed to send energy tag.\n", fn);
      break;
    }
    ++sent;
  }
  if (sent < n) dprintfx(D_ALWAYS, "Error: %s: Not all energy tags were sent out.\n", fn);
  send_ending_integer();
  clear_route_word();
  delete QObjPtr;
  QObjPtr = nullptr;
  // Runs over the whole list, including tags that were not sent, so that an aborted reply does not
  // leak them.
  for (Context* t : tags) {
    if (t == nullptr) continue;
    t->get_ref(fn);
    t->rel_ref(fn);  // records the source made for us alone: the release deletes them
  }
  dprintfx(D_DAEMON, "QueryEnergyTags ends\n");
}
