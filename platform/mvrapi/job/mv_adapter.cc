// Adapters: state texts, address by family, service questions, routing.
#include "lib/config/mv_adapter.h"

#include <strings.h>

#include <climits>

#include "lib/config/config_data.h"
#include "lib/config/mv_cpu_manager.h"
#include "lib/config/mv_mcm.h"

#include "lib/job/adapter_req.h"
#include "lib/sdo/item_encoder.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

// Supplies the shared adapter behaviour and its specialised kinds: status wording, address choice
// by family, scheduling answers, text output, streaming and building from configuration. Sending
// goes through encode(), which writes the base items first and then those of the derived kind,
// while fetch() and do_insert() map single items to and from fields. Lists such as link states and
// aggregate members travel as tag, count and values, and decode() reads them back against fixed
// bounds. One table of kinds serves both the stanza words and the decoder's factory. fromStanza()
// picks a kind from that table, fills the common fields, calls configureKind() and finally
// attaches the members of an aggregate.
const char* adapter_status_text(int state) {
  switch (state) {
    case ADAPTER_STATUS_GOOD: return "READY";
    case ADAPTER_STATUS_NOT_CONNECTED: return "ErrNotConnected";
    case ADAPTER_STATUS_NO_DYNAMIC_MACHINE: return "ErrNotInitialized";
    case ADAPTER_STATUS_NO_WQDM:
    case ADAPTER_STATUS_BAD_WQDM: return "ErrWQDM";
    case ADAPTER_STATUS_EADAPTER:
    case ADAPTER_STATUS_ELID: return "ErrAdapter";
    case ADAPTER_STATUS_EINVAL:
    case ADAPTER_STATUS_ESYSTEM:
    case ADAPTER_STATUS_EMEM:
    case ADAPTER_STATUS_EIOCTL: return "ErrInternal";
    case ADAPTER_STATUS_EPERM: return "ErrPerm";
    case ADAPTER_STATUS_ZKLDAPI: return "ErrZKLD";
    case ADAPTER_STATUS_EIO:
    case ADAPTER_STATUS_DOWN: return "ErrDown";
    case ADAPTER_STATUS_EADAPTYPE: return "ErrType";
    case ADAPTER_STATUS_BAD_WQDM_VERSION: return "ErrWQDMVersion";
    case ADAPTER_STATUS_NO_TXR:
    case ADAPTER_STATUS_BAD_TXR: return "ErrTXR";
    case ADAPTER_STATUS_BAD_TXR_VERSION: return "ErrTXRVersion";
    case ADAPTER_STATUS_UNCONFIG: return "ErrNotConfigured";
    default: return "NOT READY";
  }
}

// The default matters because do_insert() casts whatever integer arrives to the heartbeat type, so
// a value outside the three named states can reach this function and still gets a text.
const char* heartbeat_status_text(int state) {
  switch (state) {
    case HB_UP: return "HB_UP";
    case HB_DOWN: return "HB_DOWN";
    case HB_REGION_DOWN: return "HB_REGION_DOWN";
    default: return "HB_UNKNOWN";
  }
}

// Gives one amount when both indexes are equal, otherwise the largest amount in the inclusive
// range. With amounts 4, 9, 2 and indexes 0 to 2 the result is 9; with both indexes at 5 it is 0,
// because that slot does not exist.
int MvResourceAmount::value() const {
  if (first_index == last_index)
    return first_index >= 0 && first_index < amounts.size() ? amounts[first_index] : 0;
  // Starting from 0 means that a range with no slots in bounds, or with first_index above
  // last_index, gives 0.
  int best = 0;
  // A negative first_index is raised to 0, and slots past the end are skipped in the loop body, so
  // the range may be wider than the array. Indexes -1 to 1 over 4, 9, 2 look at 4 and 9.
  for (int i = first_index < 0 ? 0 : first_index; i <= last_index; ++i)
    if (i < amounts.size() && amounts[i] > best) best = amounts[i];
  return best;
}

MvAdapter::MvAdapter() {}

// The configuration base is built fresh instead of being copied, so whatever it holds beyond the
// name starts at its defaults in the copy. The copy also starts without an owner: belonging to a
// container is not a property that a duplicate inherits.
MvAdapter::MvAdapter(const MvAdapter& o)
    : MvConfig(),
      adapter_name(o.adapter_name),
      network_type(o.network_type),
      interface_name(o.interface_name),
      interface_address(o.interface_address),
      interface_netmask(o.interface_netmask),
      interface_address6(o.interface_address6),
      interface_netmask6(o.interface_netmask6),
      node_number(o.node_number),
      exclusive_future(o.exclusive_future),
      exclusive_use(o.exclusive_use),
      in_service(o.in_service),
      connection_state(o.connection_state),
      config_state(o.config_state),
      heartbeat(o.heartbeat),
      owner(nullptr) {
  // The name belongs to a base class, so it cannot stand in the initialiser list and is assigned
  // here.
  name = o.name;
}

// A family other than the two handled here gives an empty string, so a caller cannot tell it from
// an address that was not set.
string MvAdapter::interfaceAddress(SocketFamily family) {
  if (family == AfInet) return interfaceAddressIpv4();
  if (family == AfInet6) return interfaceAddressIpv6();
  return string();
}

string MvAdapter::interfaceNetmask(SocketFamily family) {
  if (family == AfInet) return interfaceNetmaskIpv4();
  if (family == AfInet6) return interfaceNetmaskIpv6();
  return string();
}

void MvAdapter::setInterfaceAddress(const string& v) {
  if (v.find(':') >= 0)
    interface_address6 = v;
  else
    interface_address = v;
}

// Uses the same colon test as setInterfaceAddress(), so the mask is filed by its own notation and
// not by the family of an address set earlier.
void MvAdapter::setInterfaceNetmask(const string& v) {
  if (v.find(':') >= 0)
    interface_netmask6 = v;
  else
    interface_netmask = v;
}

HeartbeatStatus_t MvAdapter::adapterHeartbeatStatusValue() {
  if (dprintf_flag_is_set(D_DAEMON))
    dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %s\n", __PRETTY_FUNCTION__, name.c_str(),
             heartbeat_status_text(heartbeat));
  return heartbeat;
}

// The way to change the heartbeat while keeping connection_state in step with it. Assigning the
// field directly, as do_insert() does, skips that second part.
void MvAdapter::setAdapterHeartbeatStatusValue(HeartbeatStatus_t state) {
  // A repeated state ends here, so it neither logs nor recomputes connection_state; a connection
  // state that was set by other means survives the repeat.
  if (state == heartbeat) return;
  // The trace has to come before the assignment, since it prints the old state from the field next
  // to the new one.
  if (dprintf_flag_is_set(D_DAEMON))
    dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is being changed from %s to %s\n",
             __PRETTY_FUNCTION__, name.c_str(), heartbeat_status_text(heartbeat),
             heartbeat_status_text(state));
  heartbeat = state;
  evaluateAdapterConnectionStatus();
}

// Derives the connection state from the heartbeat: up gives GOOD, and both down states give
// NOT_CONNECTED. Any other heartbeat value leaves the previous connection state standing, so
// losing knowledge of the heartbeat does not by itself mark the adapter as disconnected.
void MvAdapter::evaluateAdapterConnectionStatus() {
  if (heartbeat == HB_UP)
    connection_state = ADAPTER_STATUS_GOOD;
  else if (heartbeat == HB_DOWN || heartbeat == HB_REGION_DOWN)
    connection_state = ADAPTER_STATUS_NOT_CONNECTED;
}

AdapterStatus_t MvAdapter::adapterConfigStateValue() {
  if (dprintf_flag_is_set(D_HEARTBEAT))
    dprintfx(D_DAEMON, "%s: %s config state is %s\n", __PRETTY_FUNCTION__, name.c_str(),
             adapter_status_text(config_state));
  return config_state;
}

AdapterStatus_t MvAdapter::adapterConnectionStateValue() {
  if (dprintf_flag_is_set(D_HEARTBEAT))
    dprintfx(D_DAEMON, "%s: %s connection state is %s\n", __PRETTY_FUNCTION__, name.c_str(),
             adapter_status_text(connection_state));
  return connection_state;
}

// A requirement may name either the adapter itself or its network type; one match is enough. For
// an adapter eth0 on network type net, both "eth0" and "net" give 1.
int MvAdapter::forRequirement(AdapterReq& req) {
  return req.name() == adapter_name || req.name() == network_type ? 1 : 0;
}

// The answer depends on the time being asked about. IDEAL and PREEMPT ignore exclusive use, FUTURE
// and SOMETIME look at exclusive_future, and the remaining cases read the present amount. The last
// two groups return the stored number itself, not one reduced to 0 or 1.
int MvAdapter::isExclusive(_can_service_when when) {
  switch (when) {
    case IDEAL:
    case PREEMPT: return 0;
    case FUTURE:
    case SOMETIME: return exclusive_future;
    default: return exclusive_use.value();
  }
}

// FUTURE is answered with 1 without looking at the present amount, and IDEAL, SOMETIME and PREEMPT
// with 0. The remaining cases turn the amount into a flag, so an amount of 3 also gives 1.
int MvAdapter::inService(_can_service_when when) {
  switch (when) {
    case FUTURE: return 1;
    case IDEAL:
    case SOMETIME:
    case PREEMPT: return 0;
    default: return in_service.value() > 0 ? 1 : 0;
  }
}

namespace {

// Where route_variable(s, spec) says an item failed.
const char kRouteVariableWhere[] = "int Context::route_variable(MvStream&, MV_Specification)";

}  // namespace

// Writes the twelve base items by one of two routes that must yield the same items in the same
// order. A new base item therefore needs an entry in the buffered list, in the items array, in
// fetch() and in do_insert(). Derived kinds call this first and append their own items.
int MvAdapter::encode(MvStream& s) {
  // Without the item trace the items go straight from their fields through
  // a buffer (the bytes of the elements fetch() makes, without making them:
  // a machine's adapters travel with it); a failure line names the item
  // routine, as route_variable() names it.
  if (!ItemEncoder::tracing()) {
    ItemEncoder w(s);
    // Without this the failure lines of the buffered route would not carry the same routine name
    // as those of the traced route.
    w.itemsNamedBy(kRouteVariableWhere);
    w.item(this, MV_VarConfigName, name);
    w.item(this, MV_VarAdapterName, adapter_name);
    w.item(this, MV_VarAdapterNetworkType, network_type);
    w.item(this, MV_VarAdapterInterfaceName, interface_name);
    w.item(this, MV_VarAdapterInterfaceAddress, interface_address);
    w.item(this, MV_VarAdapterInterfaceNetmask, interface_netmask);
    w.item(this, MV_VarAdapterInterfaceAddressIpv6, interface_address6);
    w.item(this, MV_VarAdapterInterfaceNetmaskIpv6, interface_netmask6);
    w.item(this, MV_VarAdapterNodeNumber, node_number);
    // The enumerations are sent as plain integers, matching the integer elements that fetch()
    // makes and the to_int() conversion in do_insert().
    w.item(this, MV_VarAdapterHeartbeatState, static_cast<int>(heartbeat));
    w.item(this, MV_VarAdapterConfigState, static_cast<int>(config_state));
    w.item(this, MV_VarAdapterConnectionState, static_cast<int>(connection_state));
    // The result of the whole batch is taken here; the item() calls above are not checked one by
    // one.
    return w.finish();
  }
  // Traced route: the items are named here and routed one at a time, stopping at the first that
  // fails. Keep the order equal to that of the buffered route above.
  const MV_Specification items[] = {
      MV_VarConfigName, MV_VarAdapterName, MV_VarAdapterNetworkType, MV_VarAdapterInterfaceName,
      MV_VarAdapterInterfaceAddress, MV_VarAdapterInterfaceNetmask, MV_VarAdapterInterfaceAddressIpv6,
      MV_VarAdapterInterfaceNetmaskIpv6, MV_VarAdapterNodeNumber, MV_VarAdapterHeartbeatState,
      MV_VarAdapterConfigState, MV_VarAdapterConnectionState};
  for (MV_Specification spec : items)
    if (!route_variable(s, spec)) return 0;
  return 1;
}

// Makes a new element holding the current value of one item. Derived kinds handle their own items
// first and pass the rest down to here; an item unknown here as well gives null.
Element* MvAdapter::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName: return Element::allocate_string(name);
    case MV_VarAdapterName: return Element::allocate_string(adapter_name);
    case MV_VarAdapterNetworkType: return Element::allocate_string(network_type);
    case MV_VarAdapterInterfaceName: return Element::allocate_string(interface_name);
    case MV_VarAdapterInterfaceAddress: return Element::allocate_string(interface_address);
    case MV_VarAdapterInterfaceNetmask: return Element::allocate_string(interface_netmask);
    case MV_VarAdapterInterfaceAddressIpv6: return Element::allocate_string(interface_address6);
    case MV_VarAdapterInterfaceNetmaskIpv6: return Element::allocate_string(interface_netmask6);
    case MV_VarAdapterNodeNumber: return Element::allocate_int(node_number);
    case MV_VarAdapterHeartbeatState: return Element::allocate_int(heartbeat);
    case MV_VarAdapterConfigState: return Element::allocate_int(config_state);
    case MV_VarAdapterConnectionState: return Element::allocate_int(connection_state);
    default: return nullptr;
  }
}

// Works in two passes: the first switch converts the element to a number or a text, the second
// stores it. The field is assigned after a successful conversion, so a refused element leaves it
// unchanged.
int MvAdapter::do_insert(MV_Specification spec, Element* e) {
  string t;
  int n = 0;
  int is_text = 1;
  switch (static_cast<int>(spec)) {
    // Numeric items have to be listed here. One that is missing falls into the default branch and
    // is converted as text, which leaves n at 0 for the second switch.
    case MV_VarAdapterNodeNumber:
    case MV_VarAdapterHeartbeatState:
    case MV_VarAdapterConfigState:
    case MV_VarAdapterConnectionState:
      is_text = 0;
      if (e == nullptr || !e->to_int(n)) return 0;
      break;
    default:
      // An element that gives no text may still be meant for the base class, so it is handed on
      // instead of being refused here.
      if (e == nullptr || !e->to_string(t)) return Context::do_insert(spec, e);
      break;
  }
  switch (static_cast<int>(spec)) {
    case MV_VarConfigName: name = t; return 1;
    case MV_VarAdapterName: adapter_name = t; return 1;
    case MV_VarAdapterNetworkType: network_type = t; return 1;
    case MV_VarAdapterInterfaceName: interface_name = t; return 1;
    case MV_VarAdapterInterfaceAddress: interface_address = t; return 1;
    case MV_VarAdapterInterfaceNetmask: interface_netmask = t; return 1;
    case MV_VarAdapterInterfaceAddressIpv6: interface_address6 = t; return 1;
    case MV_VarAdapterInterfaceNetmaskIpv6: interface_netmask6 = t; return 1;
    case MV_VarAdapterNodeNumber: node_number = n; return 1;
    // Stored directly and not through setAdapterHeartbeatStatusValue(), so decoding does not
    // derive the connection state anew. That state arrives as an item of its own, and the result
    // does not depend on which of the two comes first.
    case MV_VarAdapterHeartbeatState: heartbeat = static_cast<HeartbeatStatus_t>(n); return 1;
    case MV_VarAdapterConfigState: config_state = static_cast<AdapterStatus_t>(n); return 1;
    case MV_VarAdapterConnectionState: connection_state = static_cast<AdapterStatus_t>(n); return 1;
    default: (void)is_text; return Context::do_insert(spec, e);
  }
}

// Texts.

string& MvAdapter::format(string& text, int level) {
  text += adapter_name;
  if (level <= 0) return text;
  text += "(";
  formatInsideParentheses(text, level);
  text += ")";
  return text;
}

// Writes the fields common to the kinds in a fixed order, then lets formatKindItems() append what
// the kind adds. Empty fields keep their commas, so the position of a value still tells which one
// it is.
string& MvAdapter::formatInsideParentheses(string& text, int level) {
  text += kindWord();
  text += ",";
  text += network_type;
  text += ",";
  text += interface_name;
  text += ",";
  // One address is shown: the IPv4 one if it is set, otherwise the IPv6 one, which may be empty
  // too.
  text += interface_address.length() > 0 ? interface_address : interface_address6;
  text += ",";
  text += adapter_status_text(connection_state);
  formatKindItems(text, level);
  return text;
}

// Kinds: creation and registration.

namespace {

// Ties the configuration word of a kind to its type number and its maker, so that stanzas and
// streams create the same class.
struct KindEntry {
  const char* word;
  MV_Type kind;
  ContextAllocator make;
};

// A row here makes a kind available to createForKind() and, through register_allocators(), to the
// decoder. Each maker must create an MvAdapter or a class derived from it, because createForKind()
// casts the result without a check.
const KindEntry kKinds[] = {
    {"ethernet", MV_AdapterType, &MvAdapter::createNew},
    {"switch", MV_SwitchAdapterType, &MvSwitchAdapter::createNew},
    {"striped", MV_StripedAdapterType, &MvStripedAdapter::createNew},
    {"infiniband", MV_InfiniBandAdapterType, &MvInfiniBandAdapter::createNew},
    {"infiniband_port", MV_InfiniBandAdapterPortType, &MvInfiniBandAdapterPort::createNew},
    {"hfi", MV_HFIAdapterType, &MvHfiAdapter::createNew},
    {"aggregate", MV_AggregateAdapterType, &MvAggregateAdapter::createNew},
};

// Every process that links the model can decode every adapter kind.
struct AdapterKindsRegistrar {
  // Runs while static objects are being constructed, so linking this code in is enough and no
  // start-up call is needed.
  AdapterKindsRegistrar() { MvAdapter::register_allocators(); }
} adapter_kinds_registrar;

}  // namespace

// Besides the adapter kinds in the table, the CPU and MCM managers are registered here. They have
// no configuration word and so cannot be rows of kKinds.
void MvAdapter::register_allocators() {
  ContextFactory& f = context_factory();
  for (const KindEntry& k : kKinds) f.add_context_allocator(k.kind, k.make);
  f.add_context_allocator(MV_CpuManagerType, &CpuManager::createNew);
  f.add_context_allocator(MV_McmManagerType, &McmManager::createNew);
}

// An empty kind means a plain adapter, which lets a stanza leave adapter_kind out. Otherwise the
// whole word is compared without regard to case, so INFINIBAND_PORT finds its own row and not that
// of infiniband. An unknown word gives null, which the caller has to check.
MvAdapter* MvAdapter::createForKind(const string& kind) {
  if (kind.length() == 0) return new MvAdapter();
  for (const KindEntry& k : kKinds)
    if (strcasecmp(kind.c_str(), k.word) == 0) return static_cast<MvAdapter*>(k.make());
  return nullptr;
}

// Switch adapters.

void MvSwitchAdapter::addConnectionState(int state) {
  if (link_states.size() >= kMaxAdapterLinks) return;
  link_states.insert(state == 1 ? 1 : 0);
}

void MvSwitchAdapter::formatKindItems(string& text, int) {
  text += ",network ";
  text += string(static_cast<int64_t>(network_id));
  text += ",windows ";
  text += string(windows);
  text += ",memory ";
  text += string(memory);
}

// The three single values go as ordinary items. The link states are a list, so they are written by
// hand as tag, count and values: for links 1 and 0 that is the tag, 2, 1, 0. decode() has to read
// exactly this layout.
int MvSwitchAdapter::encode(MvStream& s) {
  if (!MvAdapter::encode(s)) return 0;
  if (!route_variable(s, MV_VarSwitchAdapterNetworkId) || !route_variable(s, MV_VarSwitchAdapterWindows) ||
      !route_variable(s, MV_VarSwitchAdapterMemory))
    return 0;
  int tag = MV_VarSwitchAdapterLinkStates;
  int n = link_states.size();
  if (!s.route(tag) || !s.route(n)) return 0;
  for (int i = 0; i < n; ++i)
    if (!s.route(link_states[i])) return 0;
  return 1;
}

// Takes over the link state list and leaves the other items to the base class. The tag has already
// been consumed when this is called, so the first thing read is the count.
int MvSwitchAdapter::decode(MV_Specification spec, MvStream& s) {
  if (spec != MV_VarSwitchAdapterLinkStates) return MvAdapter::decode(spec, s);
  int n = 0;
  if (!s.route(n)) return 0;
  // The count comes from the stream, so it is checked before the loop relies on it. A refusal at
  // this point leaves the present link states untouched.
  if (n < 0 || n > kMaxAdapterLinks) {
    dprintfx(D_ALWAYS, "%s: %d link states of adapter %s refused.\n", __PRETTY_FUNCTION__, n, name.c_str());
    return 0;
  }
  // The decoded list replaces the old one. Without the clear, decoding into an adapter that
  // already has states would append to them.
  link_states.clear();
  for (int i = 0; i < n; ++i) {
    int state = 0;
    if (!s.route(state)) return 0;
    addConnectionState(state);
  }
  return 1;
}

// The network id is unsigned but travels as a signed 64-bit value with the same bits; do_insert()
// casts it back.
Element* MvSwitchAdapter::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarSwitchAdapterNetworkId: return Element::allocate_int64(static_cast<int64_t>(network_id));
    case MV_VarSwitchAdapterWindows: return Element::allocate_int(windows);
    case MV_VarSwitchAdapterMemory: return Element::allocate_int64(memory);
    default: return MvAdapter::fetch(spec);
  }
}

int MvSwitchAdapter::do_insert(MV_Specification spec, Element* e) {
  int64 v = 0;
  switch (static_cast<int>(spec)) {
    case MV_VarSwitchAdapterNetworkId:
      if (e == nullptr || !e->to_int64(v)) return 0;
      // A negative number is not refused here, unlike for windows and memory: it is how an id with
      // its top bit set looks after the signed transfer.
      network_id = static_cast<uint64_t>(v);
      return 1;
    case MV_VarSwitchAdapterWindows:
      // The number is read as 64 bits and compared with INT_MAX before narrowing, so a value too
      // large for an int is refused instead of being cut down.
      if (e == nullptr || !e->to_int64(v) || v < 0 || v > INT_MAX) return 0;
      windows = static_cast<int>(v);
      return 1;
    case MV_VarSwitchAdapterMemory:
      if (e == nullptr || !e->to_int64(v) || v < 0) return 0;
      memory = v;
      return 1;
    default: return MvAdapter::do_insert(spec, e);
  }
}

// Returns 0 for success and -1 for refusal, the opposite sense to encode() and do_insert(), where
// 0 is failure. The three values are checked together before the first is stored, so a refused
// stanza leaves the fields as they were.
int MvSwitchAdapter::configureKind(const ConfigData& cfg, const char* stanza) {
  int64_t id = cfg.getInt(CFG_ADAPTER, stanza, "network_id");
  int64_t w = cfg.getInt(CFG_ADAPTER, stanza, "adapter_windows");
  int64_t mem = cfg.getInt(CFG_ADAPTER, stanza, "adapter_memory");
  if (id < 0 || w < 0 || w > INT_MAX || mem < 0) {
    dprintfx(D_ALWAYS, "%s: adapter stanza %s has a negative network, window or memory value.\n",
             __PRETTY_FUNCTION__, stanza);
    return -1;
  }
  network_id = static_cast<uint64_t>(id);
  windows = static_cast<int>(w);
  memory = mem;
  return 0;
}

// InfiniBand ports.

void MvInfiniBandAdapterPort::formatKindItems(string& text, int level) {
  MvSwitchAdapter::formatKindItems(text, level);
  text += ",port ";
  text += string(port_number);
}

// The switch part has to go out first; if it fails, the short-circuit keeps the port number from
// being written after an incomplete record.
int MvInfiniBandAdapterPort::encode(MvStream& s) {
  return MvSwitchAdapter::encode(s) && route_variable(s, MV_VarInfiniBandPortNumber);
}

Element* MvInfiniBandAdapterPort::fetch(MV_Specification spec) {
  if (spec == MV_VarInfiniBandPortNumber) return Element::allocate_int(port_number);
  return MvSwitchAdapter::fetch(spec);
}

int MvInfiniBandAdapterPort::do_insert(MV_Specification spec, Element* e) {
  if (spec != MV_VarInfiniBandPortNumber) return MvSwitchAdapter::do_insert(spec, e);
  return e != nullptr && e->to_int(port_number) ? 1 : 0;
}

// The switch values are stored before the port is checked, so -1 can leave the adapter partly
// configured. fromStanza() copes with that by dropping the whole adapter.
int MvInfiniBandAdapterPort::configureKind(const ConfigData& cfg, const char* stanza) {
  if (MvSwitchAdapter::configureKind(cfg, stanza) != 0) return -1;
  int64_t port = cfg.getInt(CFG_ADAPTER, stanza, "port_number");
  if (port < 0 || port > INT_MAX) return -1;
  port_number = static_cast<int>(port);
  return 0;
}

// HFI adapters.

void MvHfiAdapter::formatKindItems(string& text, int level) {
  MvSwitchAdapter::formatKindItems(text, level);
  text += ",collective groups ";
  text += string(collective_groups);
}

int MvHfiAdapter::encode(MvStream& s) {
  return MvSwitchAdapter::encode(s) && route_variable(s, MV_VarHfiAdapterCollectiveGroups);
}

Element* MvHfiAdapter::fetch(MV_Specification spec) {
  if (spec == MV_VarHfiAdapterCollectiveGroups) return Element::allocate_int(collective_groups);
  return MvSwitchAdapter::fetch(spec);
}

// The number goes into a local first, so a negative or unconvertible value is refused without
// disturbing the present group count.
int MvHfiAdapter::do_insert(MV_Specification spec, Element* e) {
  if (spec != MV_VarHfiAdapterCollectiveGroups) return MvSwitchAdapter::do_insert(spec, e);
  int n = 0;
  if (e == nullptr || !e->to_int(n) || n < 0) return 0;
  collective_groups = n;
  return 1;
}

int MvHfiAdapter::configureKind(const ConfigData& cfg, const char* stanza) {
  if (MvSwitchAdapter::configureKind(cfg, stanza) != 0) return -1;
  int64_t groups = cfg.getInt(CFG_ADAPTER, stanza, "collective_groups");
  if (groups < 0 || groups > INT_MAX) return -1;
  collective_groups = static_cast<int>(groups);
  return 0;
}

// Aggregate adapters.

MvAggregateAdapter::MvAggregateAdapter(const MvAggregateAdapter& o) : MvAdapter(o) {
  for (int i = 0; i < o.members.size(); ++i) {
    MvAdapter* copy = o.members[i]->duplicate();
    if (addManagedAdapter(copy) != 0) delete copy;
  }
}

MvAggregateAdapter::~MvAggregateAdapter() { clearManagedAdapters(); }

// Returns 0 when the member is taken and -1 when it is refused. Refusing aggregates keeps the
// nesting one level deep, so formatting and encoding, which walk the members, cannot run into a
// cycle.
int MvAggregateAdapter::addManagedAdapter(MvAdapter* member) {
  if (member == nullptr || member == this || member->isKindOf(MV_AggregateAdapterType)) return -1;
  if (members.size() >= kMaxManagedAdapters) return -1;
  // The reference is taken after the checks have passed. On -1 the member is thus unchanged and
  // still the caller's to dispose of.
  member->get_ref("MvAggregateAdapter member");
  members.insert(member);
  return 0;
}

// Gives back the reference that addManagedAdapter() took for each member, under the same label,
// and then empties the list so that a second call releases nothing twice.
void MvAggregateAdapter::clearManagedAdapters() {
  for (int i = 0; i < members.size(); ++i) members[i]->rel_ref("MvAggregateAdapter member");
  members.clear();
}

// Starts a walk whose position lives in the caller's cursor, so several walks can run side by
// side. With two members, this call gives the first, getNextManagedAdapter() gives the second, and
// the call after that gives null.
MvAdapter* MvAggregateAdapter::getFirstManagedAdapter(int& cursor) {
  cursor = 0;
  return members.size() > 0 ? members[0] : nullptr;
}

MvAdapter* MvAggregateAdapter::getNextManagedAdapter(int& cursor) {
  // The cursor moves before the lookup, because it still points at the member handed out last.
  ++cursor;
  return cursor >= 0 && cursor < members.size() ? members[cursor] : nullptr;
}

void MvAggregateAdapter::formatKindItems(string& text, int) {
  text += ",members";
  for (int i = 0; i < members.size(); ++i) {
    text += " ";
    text += members[i]->adapterName();
  }
}

// Members are routed as whole elements after the tag and the count, so that the receiver can
// rebuild each one as its own kind, with its own items.
int MvAggregateAdapter::encode(MvStream& s) {
  if (!MvAdapter::encode(s)) return 0;
  int tag = MV_VarAggregateAdapterMembers;
  int n = members.size();
  if (!s.route(tag) || !s.route(n)) return 0;
  for (int i = 0; i < n; ++i) {
    // route() is given a variable of the element type, hence the local pointer instead of the list
    // entry itself.
    Element* e = members[i];
    if (!s.route(e)) return 0;
  }
  return 1;
}

int MvAggregateAdapter::decode(MV_Specification spec, MvStream& s) {
  if (spec != MV_VarAggregateAdapterMembers) return MvAdapter::decode(spec, s);
  int n = 0;
  if (!s.route(n)) return 0;
  // A bad count is refused before the present members are released, so the aggregate keeps them in
  // that case.
  if (n < 0 || n > kMaxManagedAdapters) {
    dprintfx(D_ALWAYS, "%s: %d members of adapter %s refused.\n", __PRETTY_FUNCTION__, n, name.c_str());
    return 0;
  }
  clearManagedAdapters();
  for (int i = 0; i < n; ++i) {
    // Starts at null so that the element is made by the decoder from the kind it finds in the
    // stream.
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    MvAdapter* a = dynamic_cast<MvAdapter*>(e);
    // The stream may carry an element that is no adapter, and addManagedAdapter() may refuse one
    // that is, for example a nested aggregate. Either way the aggregate has not taken the element,
    // so it is discarded here and the decode fails.
    if (a == nullptr || addManagedAdapter(a) != 0) {
      if (e != nullptr) Element::discard(e);
      dprintfx(D_ALWAYS, "%s: a member of adapter %s is not a plain or switch adapter.\n", __PRETTY_FUNCTION__,
               name.c_str());
      return 0;
    }
  }
  return 1;
}

// Configuration.

MvAdapter* MvAdapter::fromStanza(const ConfigData& cfg, const string& stanza, int node_number, int depth) {
  const char* n = stanza.c_str();
  if (cfg.find(CFG_ADAPTER, n) == nullptr) {
    dprintfx(D_ALWAYS, "%s: adapter stanza %s is not configured.\n", __PRETTY_FUNCTION__, n);
    return nullptr;
  }
  string kind = cfg.getString(CFG_ADAPTER, n, "adapter_kind");
  MvAdapter* a = createForKind(kind);
  if (a == nullptr) {
    dprintfx(D_ALWAYS, "%s: adapter stanza %s has the unknown adapter_kind %s.\n", __PRETTY_FUNCTION__, n,
             kind.c_str());
    return nullptr;
  }
  // The configuration name is the stanza's, such as nodeA.sn0, while the adapter name set next is
  // the value inside it, such as sn0. Either may be the one that a message prints.
  a->name = stanza;
  a->setAdapterName(cfg.getString(CFG_ADAPTER, n, "adapter_name"));
  a->setNetworkType(cfg.getString(CFG_ADAPTER, n, "network_type"));
  a->setInterfaceName(cfg.getString(CFG_ADAPTER, n, "interface_name"));
  string address = cfg.getString(CFG_ADAPTER, n, "interface_address");
  if (address.length() > 0) a->setInterfaceAddress(address);
  string netmask = cfg.getString(CFG_ADAPTER, n, "interface_netmask");
  if (netmask.length() > 0) a->setInterfaceNetmask(netmask);
  a->setNodeNumber(node_number);
  a->set_config_count(MvConfig::global_config_count);
  // Runs the check of the actual kind, so switch, port and HFI values are read here. Members are
  // looked at only if it succeeds.
  int rc = a->configureKind(cfg, n);
  MvAggregateAdapter* agg = dynamic_cast<MvAggregateAdapter*>(a);
  if (rc == 0 && agg != nullptr) {
    for (const string& member_stanza : cfg.getList(CFG_ADAPTER, n, "member_adapters")) {
      // Members are built at depth 0 alone, and a stanza may not list itself. If loop lists bond0
      // and bond0 lists sn0, bond0 is read at depth 1, its member is refused, and so loop fails as
      // well. This also ends the recursion when stanzas name each other.
      MvAdapter* m = depth == 0 && member_stanza != stanza
                         ? fromStanza(cfg, member_stanza, node_number, depth + 1)
                         : nullptr;
      // The short-circuit keeps a null member away from the aggregate. A member that was built but
      // not accepted has no other holder, so it is deleted below.
      if (m == nullptr || agg->addManagedAdapter(m) != 0) {
        dprintfx(D_ALWAYS, "%s: member %s of adapter stanza %s refused.\n", __PRETTY_FUNCTION__,
                 member_stanza.c_str(), n);
        if (m != nullptr) delete m;
        rc = -1;
        break;
      }
    }
  }
  // Common end for a refused kind value and a refused member: one bad member drops the whole
  // aggregate, not just that member.
  if (rc != 0) {
    delete a;
    return nullptr;
  }
  return a;
}
