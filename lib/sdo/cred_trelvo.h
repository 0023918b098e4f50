// The identity that the peer of a connection has proved: the user, checked
// by whoever accepted the connection (the kernel's peer credentials on a
// Unix-domain socket, a MUNGE credential over TCP), and the group whose
// members are security administrators when the cluster's security
// enablement is TRELVO. The connection's stream owns it
// (NetRecordStream::setCred); a stream whose peer proved nothing has none.
#ifndef MORV_LIB_SDO_CRED_TRELVO_H
#define MORV_LIB_SDO_CRED_TRELVO_H

#include <sys/types.h>

#include "lib/util/mvstring.h"

class CredTrelvo {
 public:
  CredTrelvo(const string& user, uid_t uid, const string& admin_group)
      : user_(user), uid_(uid), admin_group_(admin_group) {}

  const string& userName() const { return user_; }
  uid_t uid() const { return uid_; }
  // 1 when the verified user is a member of the security administrator
  // group (its primary group or a listed member), else 0; 0 when either
  // name is empty or unknown to the system.
  int userInSecAdminGroup() const;

 private:
  string user_;
  uid_t uid_;
  string admin_group_;
};

// 1 when 'user' is a member of the Unix group 'group' (its primary group
// or a listed member), else 0.
int user_in_unix_group(const string& user, const string& group);

#endif  // MORV_LIB_SDO_CRED_TRELVO_H
