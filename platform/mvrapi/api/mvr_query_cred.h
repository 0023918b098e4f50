// Who is asking: the user identity behind a query request. A command on
// the resource manager's host connects over its Unix-domain socket, and
// the kernel's peer credentials name the user; a command on another host
// sends a MUNGE credential whose payload is the user name it claims. Both
// ends of the query conversation use these helpers (doc/query-protocol.md).
// Thread-safe.
#ifndef MORV_PLATFORM_MVRAPI_API_MVR_QUERY_CRED_H
#define MORV_PLATFORM_MVRAPI_API_MVR_QUERY_CRED_H

#include <sys/types.h>

#include "lib/util/mvstring.h"

// The MUNGE socket to use: MORV_MUNGE_SOCKET when set and not empty, else
// the library's default. Tests start a munged of their own there.
const char* mvr_munge_socket();

// Makes a credential for the calling process's user whose payload is
// 'claimed_user'. 0 with 'cred' set, or -1 with the reason in 'why'.
int mvr_munge_encode(const string& claimed_user, string& cred, string& why);

// Checks a credential: 0 when munged vouches for it, with the uid it was
// made by and its payload; -1 with the reason (expired, replayed, forged,
// no munged) in 'why'.
int mvr_munge_decode(const string& cred, uid_t& uid, string& payload, string& why);

// The uid of the process at the other end of a connected Unix-domain
// socket: 0 with 'uid' set, -1 when 'fd' is not one.
int mvr_peer_uid(int fd, uid_t& uid);

// The login name of 'uid': 0 with 'name' set, -1 when it has none.
int mvr_user_name(uid_t uid, string& name);

// Whether user 'user' belongs to the Unix group 'group' (primary or
// supplementary). 0 for an unknown user or group.
int mvr_user_in_group(const string& user, const string& group);

#endif  // MORV_PLATFORM_MVRAPI_API_MVR_QUERY_CRED_H
