// One network interface of a machine: its names and addresses from the
// configuration, and the states that the region managers keep (heartbeat,
// connection, configuration). The switch-table and resource operations are
// those of a plain interface: nothing to load, nothing to reserve.
// Thread-safety: guarded by the owning machine's lock.
#ifndef MORV_LIB_CONFIG_MV_ADAPTER_H
#define MORV_LIB_CONFIG_MV_ADAPTER_H

#include "lib/config/mv_config.h"
#include "lib/config/mv_machine.h"
#include "lib/fwork/trans_action.h"

class Step;
class MvMachine;

enum AdapterStatus_t {
  ADAPTER_STATUS_GOOD = 0,
  ADAPTER_STATUS_NOT_CONNECTED = 1,
  ADAPTER_STATUS_NO_DYNAMIC_MACHINE = 2,
  ADAPTER_STATUS_NO_WQDM = 3,
  ADAPTER_STATUS_BAD_WQDM = 4,
  ADAPTER_STATUS_EADAPTER = 5,
  ADAPTER_STATUS_EINVAL = 6,
  ADAPTER_STATUS_EPERM = 7,
  ADAPTER_STATUS_ZKLDAPI = 8,
  ADAPTER_STATUS_ESYSTEM = 9,
  ADAPTER_STATUS_EMEM = 10,
  ADAPTER_STATUS_EIO = 11,
  ADAPTER_STATUS_ELID = 12,
  ADAPTER_STATUS_EIOCTL = 13,
  ADAPTER_STATUS_EADAPTYPE = 14,
  ADAPTER_STATUS_BAD_WQDM_VERSION = 15,
  ADAPTER_STATUS_UNKNOWN = 16,
  ADAPTER_STATUS_NO_TXR = 17,
  ADAPTER_STATUS_BAD_TXR = 18,
  ADAPTER_STATUS_BAD_TXR_VERSION = 19,
  ADAPTER_STATUS_DOWN = 20,
  ADAPTER_STATUS_UNCONFIG = 21
};

// The text a state shows in traces; "NOT READY" for any value not listed.
const char* adapter_status_text(int state);
// "HB_UNKNOWN", "HB_UP", "HB_DOWN", "HB_REGION_DOWN"; "HB_UNKNOWN" for any
// other value.
const char* heartbeat_status_text(int state);

// When a question about an adapter is asked: now, in the ideal schedule,
// in the future, at some time, when preempting, when resuming.
enum _can_service_when { NOW = 0, IDEAL = 1, FUTURE = 2, SOMETIME = 3, PREEMPT = 4, RESUME = 5 };

// A requirement of a step on an adapter: the adapter name or network type
// it asks for.
class AdapterReq {
 public:
  AdapterReq() {}
  explicit AdapterReq(const string& adapter) : _adapter(adapter) {}
  const string& adapter() const { return _adapter; }

 private:
  string _adapter;
};

// A resource amount per virtual space, with the range of spaces in force.
class MvResourceAmount {
 public:
  void setAmount(int space, int value) {
    if (space < 0) space = 0;
    for (int i = amounts.size(); i < space; ++i) amounts[i] = 0;  // new slots are not zeroed
    amounts[space] = value;
  }
  void setRange(int first, int last) {
    first_index = first;
    last_index = last;
  }
  // The amount at the current space when first and last are equal, else
  // the largest amount over first to last.
  int value() const;
  int firstIndex() const { return first_index; }
  int lastIndex() const { return last_index; }

 private:
  Vector<int> amounts;
  int first_index = 0;
  int last_index = 0;
};

class MvAdapter : public MvConfig {
 public:
  MvAdapter();
  MvAdapter(const MvAdapter& other);
  ~MvAdapter() override {}

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_AdapterType; }
  const char* type_name() const override { return "MvAdapter"; }

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  void init_default() override {}
  int reInit() override { return 1; }
  int default_is_initialized() override { return 1; }
  // Deletes an adapter that nobody holds a reference on (a copy made by
  // duplicate(), say); one that is held lives on until its last release,
  // since the decoders free every element they hand over this way.
  void deallocate() override {
    if (display_ref() == 0) delete this;
  }
  static Context* createNew() { return new MvAdapter(); }

  virtual MvAdapter* duplicate() { return new MvAdapter(*this); }
  virtual string interfaceAddress(SocketFamily family);
  virtual string interfaceAddress(AdapterReq&, SocketFamily family) { return interfaceAddress(family); }
  virtual string interfaceAddressIpv4() { return interface_address; }
  virtual string interfaceAddressIpv4(AdapterReq&) { return interfaceAddressIpv4(); }
  virtual string interfaceAddressIpv6() { return interface_address6; }
  virtual string interfaceAddressIpv6(AdapterReq&) { return interfaceAddressIpv6(); }
  virtual string interfaceNetmask(SocketFamily family);
  virtual string interfaceNetmask(AdapterReq&, SocketFamily family) { return interfaceNetmask(family); }
  virtual string interfaceNetmaskIpv4() { return interface_netmask; }
  virtual string interfaceNetmaskIpv4(AdapterReq&) { return interfaceNetmaskIpv4(); }
  virtual string interfaceNetmaskIpv6() { return interface_netmask6; }
  virtual string interfaceNetmaskIpv6(AdapterReq&) { return interfaceNetmaskIpv6(); }
  virtual void formatIPAddress(string& out, SocketFamily family) { out = interfaceAddress(family); }
  virtual const string& interfaceName() { return interface_name; }
  virtual const string& interfaceName(AdapterReq&) { return interfaceName(); }
  virtual void formatIPName(string& out) { out = interface_name; }
  virtual int ownsIPName(const string& text) { return text == interface_name; }
  virtual HeartbeatStatus_t adapterHeartbeatStatusValue();
  virtual void setAdapterHeartbeatStatusValue(HeartbeatStatus_t state);
  // Derives the connection state from the heartbeat state: an adapter
  // heard from is connected, one declared down is not.
  virtual void evaluateAdapterConnectionStatus();
  virtual int nodeNumber() { return node_number; }
  virtual AdapterStatus_t adapterConfigStateValue();
  virtual void setAdapterConfigStateValue(AdapterStatus_t s) { config_state = s; }
  virtual AdapterStatus_t adapterConnectionStateValue();
  virtual void setAdapterConnectionStateValue(AdapterStatus_t) {}
  virtual int clearPreemptedResources() { return 0; }
  virtual int preemptSwitchTable() { return 0; }
  virtual int consumeSwitchTable() { return 0; }
  virtual int freeSwitchTable() { return 0; }
  virtual int isReady(Step*) { return isReady(); }
  virtual int isReady(AdapterReq&) { return isReady(); }
  virtual int isReady() { return connection_state == ADAPTER_STATUS_GOOD; }
  virtual int actSwitchTable() { return 0; }
  virtual int allSwitchTablesRequired() { return 0; }
  virtual int isUsageOf(MvAdapter* other) { return other == this; }
  virtual int forRequirement(AdapterReq& req);
  virtual int instances(AdapterReq&) { return 1; }
  virtual int inService(_can_service_when when);
  virtual MvAdapter* proxy() { return this; }
  virtual int isExclusive(_can_service_when when);
  virtual MvMachine* machine() { return owner; }

  // Configuration.
  const string& adapterName() const { return adapter_name; }
  const string& networkType() const { return network_type; }
  void setAdapterName(const string& v) { adapter_name = v; }
  void setNetworkType(const string& v) { network_type = v; }
  void setInterfaceName(const string& v) { interface_name = v; }
  // An address of either family; the family is told by its text.
  void setInterfaceAddress(const string& v);
  void setInterfaceNetmask(const string& v);
  void setNodeNumber(int n) { node_number = n; }
  void setMachine(MvMachine* m) { owner = m; }
  void setExclusiveFuture(int v) { exclusive_future = v; }
  MvResourceAmount& exclusiveUse() { return exclusive_use; }
  MvResourceAmount& inServiceAmount() { return in_service; }

 protected:
  string adapter_name;
  string network_type;
  string interface_name;
  string interface_address;   // IPv4
  string interface_netmask;
  string interface_address6;  // IPv6
  string interface_netmask6;
  int node_number = 0;
  int exclusive_future = 0;
  MvResourceAmount exclusive_use;
  MvResourceAmount in_service;
  AdapterStatus_t connection_state = ADAPTER_STATUS_UNKNOWN;
  AdapterStatus_t config_state = ADAPTER_STATUS_UNKNOWN;
  HeartbeatStatus_t heartbeat = HB_UNKNOWN;
  MvMachine* owner = nullptr;  // not referenced: the machine owns the adapter
};

// The adapter heartbeat settings that a region manager uses for its
// region: the port and the interval, under the map's own lock.
class MvAdapterHeartbeat {
 public:
  MvAdapterHeartbeat() : heartbeat_lock(1, 0, SEM_DEFAULT) {}
  void setHeartbeatPort(int p) {
    MV_WRITE_LOCK(heartbeat_lock, "adapter heartbeat");
    port = p;
    MV_RELEASE_LOCK(heartbeat_lock, "adapter heartbeat");
  }
  void setHeartbeatInterval(int i) {
    MV_WRITE_LOCK(heartbeat_lock, "adapter heartbeat");
    interval = i;
    MV_RELEASE_LOCK(heartbeat_lock, "adapter heartbeat");
  }
  int heartbeatPort() {
    MV_READ_LOCK(heartbeat_lock, "adapter heartbeat");
    int p = port;
    MV_RELEASE_LOCK(heartbeat_lock, "adapter heartbeat");
    return p;
  }
  int heartbeatInterval() {
    MV_READ_LOCK(heartbeat_lock, "adapter heartbeat");
    int i = interval;
    MV_RELEASE_LOCK(heartbeat_lock, "adapter heartbeat");
    return i;
  }

 private:
  Semaphore heartbeat_lock;  // guards port and interval
  int port = 0;
  int interval = 0;
};

#endif  // MORV_LIB_CONFIG_MV_ADAPTER_H
