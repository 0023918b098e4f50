// A region of the cluster: a set of nodes watched by one active region
// manager, chosen from the region's manager list, with the adapter
// heartbeat settings its managers use. The accessors take the region lock
// themselves, only around the single read or write, tracing it with their
// own signature.
#ifndef MORV_LIB_CONFIG_MV_REGION_H
#define MORV_LIB_CONFIG_MV_REGION_H

#include "lib/config/mv_bit_vector.h"
#include "lib/config/mv_config.h"
#include "lib/thread/sync_event.h"

class MvRegion : public MvConfig {
 public:
  MvRegion();
  ~MvRegion() override {}

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_RegionType; }
  const char* type_name() const override { return "MvRegion"; }
  static Context* createNew() { return new MvRegion(); }

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  void init_default() override {}
  int default_is_initialized() override { return 1; }

  int get_adapterHeartbeatInterval();
  int get_adapterHeartbeatRetries();
  int get_adapterHeartbeatPort();
  void get_activeRegMgr(string& out);
  // Stores the name and marks the item, also when the name is unchanged:
  // a re-announced manager is routed again.
  void set_activeRegMgr(const string& mgr);
  void get_name(string& out);
  void get_region_mgr_list(Vector<string>& out);
  void set_region_mgr_list(const Vector<string>& list);
  void set_adapterHeartbeat(int interval, int retries, int port);
  // The oldest protocol version among the region's managers, -1 while not
  // learned; the setter keeps the smaller one.
  int oldestRegMgrVersion();
  void oldestRegMgrVersion(int version);

  int isChanged(MV_Specification spec);
  void resetAllChangeBits();

 protected:
  Semaphore region_lock;  // guards everything below
  BitVector change_bits;
  Vector<string> region_mgr_list;
  string active_region_mgr;
  int adapter_heartbeat_interval = 0;
  int adapter_heartbeat_retries = 0;
  int adapter_heartbeat_port = 0;
  int oldest_regmgr_version = -1;
};

#endif  // MORV_LIB_CONFIG_MV_REGION_H
