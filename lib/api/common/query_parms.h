// A query's request: which objects a command asks for (the query flags and
// up to a dozen selection lists) and which of their data items it wants.
// Built by a command, routed to the daemon as one element, and decoded there
// into a new object before anything is selected. Not shared between threads.
#ifndef MORV_LIB_API_COMMON_QUERY_PARMS_H
#define MORV_LIB_API_COMMON_QUERY_PARMS_H

#include "lib/api/common/cmd_parms.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

// Selection bits of a query's flags.
enum QueryFlags {
  QUERY_ALL = 0x1,
  QUERY_JOBID = 0x2,
  QUERY_STEPID = 0x4,
  QUERY_USER = 0x8,
  QUERY_GROUP = 0x10,
  QUERY_CLASS = 0x20,
  QUERY_HOST = 0x40,
  QUERY_PERF = 0x80,
  QUERY_STARTDATE = 0x100,
  QUERY_ENDDATE = 0x200,
  QUERY_PROCID = 0x400,
  QUERY_RESERVATION_ID = 0x800,
  QUERY_LOCAL = 0x1000,
  QUERY_ZP_JOB = 0x2000,
  QUERY_ZP_MIDPLANE = 0x4000,
  QUERY_ZP_BLOCK = 0x8000,
  QUERY_TOP_DOG = 0x10000,
  QUERY_CLUSTER = 0x20000,
  QUERY_MEDIUM = 0x40000,
  QUERY_TOPOLOGY = 0x80000,
  QUERY_ENERGY = 0x100000,
  QUERY_ETAGNAME = 0x200000,
  QUERY_ZP_DRAINLIST = 0x400000,
  QUERY_STEPID_WITH_VERIFY = 0x800000,
};

// The kinds of query of the query interface.
enum mvr_query_type {
  MVR_REGIONS_QUERY = 0,
  MVR_JOBS_QUERY = 1,
  MVR_MACHINES_QUERY = 2,
  MVR_WLMSTAT_QUERY = 3,
  MVR_CLUSTER_QUERY = 4,
  MVR_MACHINE_GROUP_QUERY = 5,
  MVR_JOBQ_SUMMARY_QUERY = 6,
  MVR_ACROSS_SUPERNODE_QUERY = 7,
  MVR_SUPERNODE_QUERY = 8,
  MVR_ENERGYTAG_QUERY = 9,
};

class QueryParms : public CmdParms {
 public:
  // Bounds of a decoded request: lists longer than this fail the decode.
  enum { MAX_LIST_ENTRIES = 100000 };

  explicit QueryParms(CmdType origin);
  ~QueryParms() override;

  MV_Type sub_type() const override { return MV_QueryParmsType; }
  const char* type_name() const override { return "QueryParms"; }

  int getFlag() const { return flag; }
  void setFlag(int f) { flag = f; }
  int getOptions() const { return options; }
  void setOptions(int o) { options = o; }
  Vector<int>& queryEnums() { return query_enums; }

  // The selection lists.
  Vector<string>& userList() { return user_list; }
  Vector<string>& hostList() { return host_list; }
  Vector<string>& groupList() { return group_list; }
  Vector<string>& classList() { return class_list; }
  Vector<string>& stepList() { return step_list; }
  Vector<string>& jobList() { return job_list; }
  Vector<string>& procList() { return proc_list; }
  Vector<string>& reservationList() { return reservation_list; }
  Vector<string>& blockList() { return block_list; }
  Vector<string>& midplaneList() { return midplane_list; }
  Vector<string>& etagList() { return etag_list; }
  Vector<string>& dataFilter() { return data_filter; }
  int reservedInt(int i) const { return (i >= 0 && i < 4) ? reserved[i] : -1; }

  // Every item of the request, after the CmdParms part. The requested data
  // items travel as a list of their decimal numbers.
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  int do_insert(MV_Specification spec, Element* e) override;

 private:
  Vector<string>* listOf(MV_Specification spec);

  int flag = 0;
  Vector<string> user_list{0, 5};
  Vector<string> host_list{0, 5};
  Vector<string> group_list{0, 5};
  Vector<string> class_list{0, 5};
  Vector<string> step_list{0, 5};
  Vector<string> job_list{0, 5};
  Vector<string> proc_list{0, 5};
  Vector<string> reservation_list{0, 5};
  Vector<string> block_list{0, 5};
  Vector<string> midplane_list{0, 5};
  Vector<string> etag_list{0, 5};
  Vector<string> data_filter{0, 5};
  int reserved[4] = {-1, -1, -1, -1};  // not routed; no reader uses them
  int options = 0;
  Vector<int> query_enums{0, 5};
};

#endif  // MORV_LIB_API_COMMON_QUERY_PARMS_H
