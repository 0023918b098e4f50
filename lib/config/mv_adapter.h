// One network interface of a machine: its names and addresses from the
// configuration, and the states that the region managers keep (heartbeat,
// connection, configuration). The switch-table and resource operations are
// those of a plain interface: nothing to load, nothing to reserve.
//
// Kinds: the plain (ethernet) adapter; switch adapters, which add a
// network identifier, windows, adapter memory and the connection state of
// each link (InfiniBand adapters and ports, HFI adapters with collective
// groups, and striped adapters are switch adapters); and aggregate
// adapters, which manage member adapters and stand for them. Each kind
// routes as its own object kind, so a decoder makes the right class.
// Thread-safety: guarded by the owning machine's lock.
#ifndef MORV_LIB_CONFIG_MV_ADAPTER_H
#define MORV_LIB_CONFIG_MV_ADAPTER_H

#include <cstdint>

#include "lib/config/mv_config.h"
#include "lib/config/mv_machine.h"
#include "lib/fwork/trans_action.h"

class Step;
class MvMachine;
class ConfigData;
// A step's requirement on an adapter (lib/job/adapter_req.h).
class AdapterReq;

// Data items of the adapter kinds. Outside the adapter's change-bit range:
// they travel on every routing of the adapter. Most are plain items (the
// number, then the element); two are written by hand after their number:
// MV_VarSwitchAdapterLinkStates as a count (0 to kMaxAdapterLinks) and
// that many ints, MV_VarAggregateAdapterMembers as a count (0 to
// kMaxManagedAdapters) and that many adapter elements (kind, then body),
// none of them an aggregate.
constexpr MV_Specification MV_VarSwitchAdapterNetworkId = static_cast<MV_Specification>(27101);
constexpr MV_Specification MV_VarSwitchAdapterWindows = static_cast<MV_Specification>(27102);
constexpr MV_Specification MV_VarSwitchAdapterMemory = static_cast<MV_Specification>(27103);
constexpr MV_Specification MV_VarSwitchAdapterLinkStates = static_cast<MV_Specification>(27104);
constexpr MV_Specification MV_VarHfiAdapterCollectiveGroups = static_cast<MV_Specification>(27105);
constexpr MV_Specification MV_VarInfiniBandPortNumber = static_cast<MV_Specification>(27106);
constexpr MV_Specification MV_VarAggregateAdapterMembers = static_cast<MV_Specification>(27107);

// Bounds on counts read from a stream or a configuration.
constexpr int kMaxAdapterLinks = 64;
constexpr int kMaxManagedAdapters = 64;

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
  // Registers the create function of every adapter kind and of the
  // processor and module managers with the context factory. Safe to call
  // more than once.
  static void register_allocators();
  // A new adapter of the kind a configuration names ("ethernet" or empty,
  // "switch", "infiniband", "infiniband_port", "hfi", "striped",
  // "aggregate"; any letter case), or null for another word.
  static MvAdapter* createForKind(const string& kind);
  // A new adapter from its configuration stanza: the kind (adapter_kind),
  // names and addresses, what the kind reads, and for an aggregate its
  // member_adapters stanzas (members of members are refused). Null, logged,
  // for a stanza that is missing, names an unknown kind or holds a refused
  // value. 'depth' is 0 for a machine's own adapter.
  static MvAdapter* fromStanza(const ConfigData& cfg, const string& stanza, int node_number, int depth = 0);

  virtual MvAdapter* duplicate() { return new MvAdapter(*this); }
  // Whether the adapter is of kind 'kind' or of a kind derived from it:
  // every adapter is a kind of MV_AdapterType.
  virtual int isKindOf(MV_Type kind) const { return kind == MV_AdapterType; }
  // The word a listing shows for the kind ("Ethernet", "Switch", ...).
  virtual const char* kindWord() const { return "Ethernet"; }
  // Appends the adapter's text to 'text' and returns it. Level 0: the
  // adapter name. Level 1 and above: the name and, in parentheses, what
  // formatInsideParentheses gives.
  virtual string& format(string& text, int level);
  // Appends the kind, network type, interface name, address (IPv4, else
  // IPv6) and connection state, separated by commas, and what the kind
  // adds (formatKindItems).
  virtual string& formatInsideParentheses(string& text, int level);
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
  // Reads what the adapter's kind takes from its configuration stanza
  // (plain adapters: nothing). Returns 0, or -1 when a value is refused.
  virtual int configureKind(const ConfigData& cfg, const char* stanza) {
    (void)cfg;
    (void)stanza;
    return 0;
  }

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
  // The items the kind appends after the common ones, each after a comma.
  virtual void formatKindItems(string& text, int level) {
    (void)text;
    (void)level;
  }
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

// An adapter on a switch network: the network it is on, the windows and
// memory it offers jobs, and the connection state of each of its links.
class MvSwitchAdapter : public MvAdapter {
 public:
  MvSwitchAdapter() {}
  MvSwitchAdapter(const MvSwitchAdapter& other) = default;

  MV_Type sub_type() const override { return MV_SwitchAdapterType; }
  const char* type_name() const override { return "MvSwitchAdapter"; }
  static Context* createNew() { return new MvSwitchAdapter(); }
  MvAdapter* duplicate() override { return new MvSwitchAdapter(*this); }
  int isKindOf(MV_Type kind) const override { return kind == MV_SwitchAdapterType || MvAdapter::isKindOf(kind); }
  const char* kindWord() const override { return "Switch"; }

  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  int configureKind(const ConfigData& cfg, const char* stanza) override;

  uint64_t getNetworkId() const { return network_id; }
  void setNetworkId(uint64_t id) { network_id = id; }
  int windowCount() const { return windows; }
  void setWindowCount(int n) { windows = n < 0 ? 0 : n; }
  int64_t adapterMemory() const { return memory; }
  void setAdapterMemory(int64_t bytes) { memory = bytes < 0 ? 0 : bytes; }
  // Connection states of the links, 1 connected, 0 not; at most
  // kMaxAdapterLinks are kept.
  int connectionStateCount() const { return link_states.size(); }
  int connectionState(int i) const { return i >= 0 && i < link_states.size() ? link_states[i] : 0; }
  void addConnectionState(int state);
  void clearConnectionStates() { link_states.clear(); }

 protected:
  // ", network <id>, windows <n>, memory <bytes>".
  void formatKindItems(string& text, int level) override;

  uint64_t network_id = 0;
  int windows = 0;
  int64_t memory = 0;
  Vector<int> link_states;
};

// A switch adapter that stripes traffic over several networks.
class MvStripedAdapter : public MvSwitchAdapter {
 public:
  MV_Type sub_type() const override { return MV_StripedAdapterType; }
  const char* type_name() const override { return "MvStripedAdapter"; }
  static Context* createNew() { return new MvStripedAdapter(); }
  MvAdapter* duplicate() override { return new MvStripedAdapter(*this); }
  int isKindOf(MV_Type kind) const override {
    return kind == MV_StripedAdapterType || MvSwitchAdapter::isKindOf(kind);
  }
  const char* kindWord() const override { return "Striped"; }
};

// An InfiniBand host adapter.
class MvInfiniBandAdapter : public MvSwitchAdapter {
 public:
  MV_Type sub_type() const override { return MV_InfiniBandAdapterType; }
  const char* type_name() const override { return "MvInfiniBandAdapter"; }
  static Context* createNew() { return new MvInfiniBandAdapter(); }
  MvAdapter* duplicate() override { return new MvInfiniBandAdapter(*this); }
  int isKindOf(MV_Type kind) const override {
    return kind == MV_InfiniBandAdapterType || MvSwitchAdapter::isKindOf(kind);
  }
  const char* kindWord() const override { return "InfiniBand"; }
};

// One port of an InfiniBand adapter, with its port number.
class MvInfiniBandAdapterPort : public MvSwitchAdapter {
 public:
  MV_Type sub_type() const override { return MV_InfiniBandAdapterPortType; }
  const char* type_name() const override { return "MvInfiniBandAdapterPort"; }
  static Context* createNew() { return new MvInfiniBandAdapterPort(); }
  MvAdapter* duplicate() override { return new MvInfiniBandAdapterPort(*this); }
  int isKindOf(MV_Type kind) const override {
    return kind == MV_InfiniBandAdapterPortType || MvSwitchAdapter::isKindOf(kind);
  }
  const char* kindWord() const override { return "InfiniBandPort"; }
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  int configureKind(const ConfigData& cfg, const char* stanza) override;

  int portNumber() const { return port_number; }
  void setPortNumber(int n) { port_number = n; }

 protected:
  // The switch items and ", port <n>".
  void formatKindItems(string& text, int level) override;
  int port_number = 0;
};

// A host fabric interface adapter, with the collective groups it offers.
class MvHfiAdapter : public MvSwitchAdapter {
 public:
  MV_Type sub_type() const override { return MV_HFIAdapterType; }
  const char* type_name() const override { return "MvHfiAdapter"; }
  static Context* createNew() { return new MvHfiAdapter(); }
  MvAdapter* duplicate() override { return new MvHfiAdapter(*this); }
  int isKindOf(MV_Type kind) const override { return kind == MV_HFIAdapterType || MvSwitchAdapter::isKindOf(kind); }
  const char* kindWord() const override { return "HFI"; }
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  int configureKind(const ConfigData& cfg, const char* stanza) override;

  int collectiveGroups() const { return collective_groups; }
  void setCollectiveGroups(int n) { collective_groups = n < 0 ? 0 : n; }

 protected:
  // The switch items and ", collective groups <n>".
  void formatKindItems(string& text, int level) override;
  int collective_groups = 0;
};

// An adapter manager: it stands for its member adapters (a bonded or
// teamed interface, say), which the heartbeat and connectivity walks visit
// instead of it. Each member is held with a reference; a member is never
// itself an aggregate, so the walks go one level deep.
class MvAggregateAdapter : public MvAdapter {
 public:
  MvAggregateAdapter() {}
  MvAggregateAdapter(const MvAggregateAdapter& other);
  ~MvAggregateAdapter() override;

  MV_Type sub_type() const override { return MV_AggregateAdapterType; }
  const char* type_name() const override { return "MvAggregateAdapter"; }
  static Context* createNew() { return new MvAggregateAdapter(); }
  // A copy with copies of the members.
  MvAdapter* duplicate() override { return new MvAggregateAdapter(*this); }
  int isKindOf(MV_Type kind) const override {
    return kind == MV_AggregateAdapterType || MvAdapter::isKindOf(kind);
  }
  const char* kindWord() const override { return "Aggregate"; }

  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;

  // Takes a reference on 'member'. Returns 0; -1 (nothing taken) for a null
  // member, an aggregate, this adapter, or a list already holding
  // kMaxManagedAdapters.
  int addManagedAdapter(MvAdapter* member);
  void clearManagedAdapters();
  int managedAdapterCount() const { return members.size(); }
  // Walk of the members in order; null ends it.
  MvAdapter* getFirstManagedAdapter(int& cursor);
  MvAdapter* getNextManagedAdapter(int& cursor);

 protected:
  // ", members <name> <name>...".
  void formatKindItems(string& text, int level) override;
  Vector<MvAdapter*> members;  // referenced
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
