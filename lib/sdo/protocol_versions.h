// The protocol versions that change what is sent or expected, in one place.
// A peer's version is the one it last announced (36) or carried in a
// request's header; -1 when none is known. Each gate below says which side
// it changes and why, so that a new gate is added beside its kin and an old
// one is found by name.
#ifndef MORV_LIB_SDO_PROTOCOL_VERSIONS_H
#define MORV_LIB_SDO_PROTOCOL_VERSIONS_H

enum ProtocolVersions {
  // Lists routed as fast paths: a peer at or below this version takes the
  // older list layout (no counts ahead of the elements).
  kLastVersionOldListLayout = 199,

  // A central manager at or below this version knows no 228 with startd
  // information: it gets the record ended empty, and a startd's report does
  // not raise the forwarding flag for it.
  kLastVersionWithoutCmStartdInfo = 219,

  // A schedd below this version knows no startd list in 228 and gets none.
  kFirstVersionScheddStartdList = 220,

  // A region manager's 208 waits for an acknowledgement from versions 223
  // to 229 and from 232 on; versions 230 and 231 send it without waiting,
  // so an answer to them would be read as the start of their next request.
  kFirstVersionRegMgrInfoAck = 223,
  kLastVersionRegMgrInfoAck = 229,
  kFirstVersionRegMgrInfoAckAgain = 232,

  // Power management requests (energy tag removal 248, power modes 257,
  // 258, 266) are read only from peers above this version; an older peer's
  // request is left unread.
  kLastVersionWithoutPowerManagement = 229,

  // A region manager at this version or later verifies its region's startds
  // for the resource manager (50); below it, the startds are asked directly.
  kFirstVersionRegMgrVerify = 234,

  // The version this build speaks, sends and writes in its files.
  kProtocolVersion = 234,
};

// Whether a region manager at 'version' waits for the answer to its 208.
inline bool regMgrInfoWantsAck(int version) {
  return (version >= kFirstVersionRegMgrInfoAck && version <= kLastVersionRegMgrInfoAck) ||
         version >= kFirstVersionRegMgrInfoAckAgain;
}

#endif  // MORV_LIB_SDO_PROTOCOL_VERSIONS_H
