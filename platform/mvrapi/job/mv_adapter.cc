// Adapters: state texts, address by family, service questions, routing.
#include "lib/config/mv_adapter.h"

#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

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

const char* heartbeat_status_text(int state) {
  switch (state) {
    case HB_UP: return "HB_UP";
    case HB_DOWN: return "HB_DOWN";
    case HB_REGION_DOWN: return "HB_REGION_DOWN";
    default: return "HB_UNKNOWN";
  }
}

int MvResourceAmount::value() const {
  if (first_index == last_index)
    return first_index >= 0 && first_index < amounts.size() ? amounts[first_index] : 0;
  int best = 0;
  for (int i = first_index < 0 ? 0 : first_index; i <= last_index; ++i)
    if (i < amounts.size() && amounts[i] > best) best = amounts[i];
  return best;
}

MvAdapter::MvAdapter() {}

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
  name = o.name;
}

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

void MvAdapter::setAdapterHeartbeatStatusValue(HeartbeatStatus_t state) {
  if (state == heartbeat) return;
  if (dprintf_flag_is_set(D_DAEMON))
    dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is being changed from %s to %s\n",
             __PRETTY_FUNCTION__, name.c_str(), heartbeat_status_text(heartbeat),
             heartbeat_status_text(state));
  heartbeat = state;
  evaluateAdapterConnectionStatus();
}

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

int MvAdapter::forRequirement(AdapterReq& req) {
  return req.adapter() == adapter_name || req.adapter() == network_type ? 1 : 0;
}

int MvAdapter::isExclusive(_can_service_when when) {
  switch (when) {
    case IDEAL:
    case PREEMPT: return 0;
    case FUTURE:
    case SOMETIME: return exclusive_future;
    default: return exclusive_use.value();
  }
}

int MvAdapter::inService(_can_service_when when) {
  switch (when) {
    case FUTURE: return 1;
    case IDEAL:
    case SOMETIME:
    case PREEMPT: return 0;
    default: return in_service.value() > 0 ? 1 : 0;
  }
}

int MvAdapter::encode(MvStream& s) {
  const MV_Specification items[] = {
      MV_VarConfigName, MV_VarAdapterName, MV_VarAdapterNetworkType, MV_VarAdapterInterfaceName,
      MV_VarAdapterInterfaceAddress, MV_VarAdapterInterfaceNetmask, MV_VarAdapterInterfaceAddressIpv6,
      MV_VarAdapterInterfaceNetmaskIpv6, MV_VarAdapterNodeNumber, MV_VarAdapterHeartbeatState,
      MV_VarAdapterConfigState, MV_VarAdapterConnectionState};
  for (MV_Specification spec : items)
    if (!route_variable(s, spec)) return 0;
  return 1;
}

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

int MvAdapter::do_insert(MV_Specification spec, Element* e) {
  string t;
  int n = 0;
  int is_text = 1;
  switch (static_cast<int>(spec)) {
    case MV_VarAdapterNodeNumber:
    case MV_VarAdapterHeartbeatState:
    case MV_VarAdapterConfigState:
    case MV_VarAdapterConnectionState:
      is_text = 0;
      if (e == nullptr || !e->to_int(n)) return 0;
      break;
    default:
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
    case MV_VarAdapterHeartbeatState: heartbeat = static_cast<HeartbeatStatus_t>(n); return 1;
    case MV_VarAdapterConfigState: config_state = static_cast<AdapterStatus_t>(n); return 1;
    case MV_VarAdapterConnectionState: connection_state = static_cast<AdapterStatus_t>(n); return 1;
    default: (void)is_text; return Context::do_insert(spec, e);
  }
}
