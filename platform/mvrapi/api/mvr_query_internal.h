// What the query interface keeps behind its opaque handles, for its own
// files, its tests and the benchmarks. Not for commands.
#ifndef MORV_PLATFORM_MVRAPI_API_MVR_QUERY_INTERNAL_H
#define MORV_PLATFORM_MVRAPI_API_MVR_QUERY_INTERNAL_H

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "h/mvr_api.h"
#include "lib/config/mv_machine_group.h"
#include "lib/util/mvstring.h"

class ConfigData;
class Element;
class MvMachine;
class QueryParms;

struct mvr_resmgr_handle {
  string resmgr_host;     // name of the resource manager's machine
  string resmgr_address;  // its numeric address
  int resmgr_port = 9618;
  string unix_path;       // the resource manager's Unix-domain socket
  int startd_port = 9611;
  string user;            // the calling user's name
  int timeout_sec = 30;   // bound on connecting and on each read or write
  const ConfigData* config = nullptr;  // the process object's
  // The machines the resource manager reported, fetched with each cluster
  // or machine-group query for the items computed over them; each held
  // with a reference of the handle's. After a cluster query only the
  // unavailable ones are kept: the counts and names below hold the rest.
  std::vector<MvMachine*> live;
  // The cluster items' counts over the reported machines and their names,
  // made once per fetch (or, when 'live_counted' is 0, from 'live' at the
  // first cluster item asked).
  int live_counted = 0;
  MvMachineGroupSummary live_sum;
  int live_standby = 0;
  // The reported machines: one mark by position in the model's machine
  // list ('live_list', whose names are in name order), and the names of
  // those not in it (or of all, without such a list).
  const void* live_list = nullptr;
  std::vector<bool> live_listed;
  std::unordered_set<std::string> live_names;
  // Where in that list the next reported name is looked for first: as far
  // past the last one found as that stood past the one before (the reply
  // lists a group's members, which often follow the list at a steady
  // step), then right after the last one.
  int live_next = 0;
  int live_step = 1;
};

struct mvr_query_handle {
  int type = -1;          // mvr_query_type
  int number = 0;         // transaction number
  QueryParms* request = nullptr;
  std::vector<Element*> objects;  // owned; the array below points at them
  std::vector<void*> array;       // null-terminated view handed out
  int admin_indicator = -1;
  int energy_count = 0;
  // The machine items the reply's machines keep (mvr_query_decode_only);
  // every item when 'filtered' is 0. Reset by mvr_query_set.
  int filtered = 0;
  // One bit an item number (an item above the largest kept one is not kept).
  std::vector<bool> keep_items;
  bool keeps(int spec) const {
    return spec >= 0 && static_cast<size_t>(spec) < keep_items.size() && keep_items[static_cast<size_t>(spec)];
  }
};

// Counts reported machine 'm' into the handle's cluster counts and names;
// returns whether it is unavailable (the cluster items list those).
int mvr_count_live(mvr_resmgr_handle* h, MvMachine* m);
// Empties the handle's cluster counts and names.
void mvr_reset_live_counts(mvr_resmgr_handle* h);

// Sets the bound of every wait of the interface, in seconds (at least 1).
void mvr_set_comm_timeout(mvr_resmgr_handle_t* h, int seconds);

// A TCP connection to the numeric 'address' and 'port' within 'timeout'
// seconds, with that bound on each read and write; -1 with errno.
int mvr_connect_tcp(const string& address, int port, int timeout);

#endif  // MORV_PLATFORM_MVRAPI_API_MVR_QUERY_INTERNAL_H
