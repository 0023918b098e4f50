// Group membership of a verified user.
#include "lib/sdo/cred_trelvo.h"

#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <vector>

int CredTrelvo::userInSecAdminGroup() const { return user_in_unix_group(user_, admin_group_); }

int user_in_unix_group(const string& user, const string& group) {
  if (user.length() == 0 || group.length() == 0) return 0;
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 with a null result for an unknown name, so both are tested. The entry's
  // strings lie in buf, which must outlive them.
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return 0;
  ::group gr;
  ::group* g = nullptr;
  std::vector<char> gbuf(65536);
  if (getgrnam_r(group.c_str(), &gr, gbuf.data(), gbuf.size(), &g) != 0 || g == nullptr) return 0;
  // A group's member list commonly omits users who have it as primary group, so the ids are
  // compared first.
  if (found->pw_gid == g->gr_gid) return 1;
  for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (strcmp(*m, user.c_str()) == 0) return 1;
  }
  return 0;
}
