// The user command's check of its requesting user.
#include "lib/api/common/mv_user_command.h"

#include <pwd.h>

#include <vector>

#include "lib/api/common/cmd_parms.h"

// Gives 1 and the uid for a name in the password database, else 0 with uid -1.
int MvUserCommand::local_user(const string& name, int& uid) {
  uid = -1;
  if (name.length() == 0) return 0;
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // An unknown name may give return code 0 with 'found' null, so both are tested.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return 0;
  uid = static_cast<int>(found->pw_uid);
  return 1;
}

// CmdUser is set even when the check fails.
int MvUserCommand::initialize_for_usercommand(CmdParms* parms) {
  if (parms == nullptr) return 0;
  CmdUser = parms->getName();
  int uid = -1;
  return local_user(CmdUser, uid);
}
