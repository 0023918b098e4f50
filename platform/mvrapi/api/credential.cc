/*
 * Carries a user's name, uid, gid and group list over a stream and lets a process take on that
 * identity. Every step that changes identity first goes through lookup(), which checks the name
 * against the machine's user database and remembers success. A daemon can switch its effective uid
 * with setUserEuid() and return with setCredentials(). For a permanent change, setGroups() has to
 * run while the process is still root, before setProcessCredentials() gives root up. Failing
 * system calls leave their errno in saved_errno, which errorMsg() adds to its text.
 */
#include "lib/api/common/credential.h"

#include <errno.h>
#include <grp.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include "h/mv_user.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "lib/util/vector.h"

Credential::Credential(const string& user, uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
    : user_name(user), user_uid(uid), user_gid(gid), user_groups(groups) {}

// Has to run before a credential is decoded, because the factory creates the object from its type
// number.
void Credential::registerType() { context_factory().add_context_allocator(MV_CredentialType, &Credential::createNew); }

int Credential::encode(MvStream& s) {
  Vector<string> g(0, 5);
  // Groups travel as decimal text: 100, 4 and 27 become "100", "4" and "27", which decode() parses
  // back with parseId().
  for (size_t i = 0; i < user_groups.size(); ++i) g[static_cast<int>(i)] = string(std::to_string(user_groups[i]).c_str());
  return route_item(s, MV_VarCredentialUserName, user_name) &&
         route_item(s, MV_VarCredentialUid, static_cast<int>(user_uid)) &&
         route_item(s, MV_VarCredentialGid, static_cast<int>(user_gid)) && route_item(s, MV_VarCredentialGroups, g);
}

namespace {
// A decimal id of at most ten digits, below 2^32 - 1 (which means "none").
bool parseId(const char* text, unsigned& out) {
  // Ten digits give at most 9999999999, so the sum below cannot overflow 64 bits, and the range
  // test can wait until the end.
  if (text == nullptr || text[0] == '\0' || strlen(text) > 10) return false;
  unsigned long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  // 4294967294 is the largest id accepted; 4294967295 would become (gid_t)-1.
  if (v >= 0xFFFFFFFFull) return false;
  out = static_cast<unsigned>(v);
  return true;
}
}  // namespace

int Credential::decode(MV_Specification spec, MvStream& s) {
  switch (static_cast<int>(spec)) {
    case MV_VarCredentialUserName:
      return Context::decode_item(s, user_name) != 0;
    case MV_VarCredentialUid:
    case MV_VarCredentialGid: {
      int v = -1;
      if (Context::decode_item(s, v) == 0) return 0;
      if (spec == MV_VarCredentialUid) {
        user_uid = static_cast<uid_t>(v);
      } else {
        user_gid = static_cast<gid_t>(v);
      }
      return 1;
    }
    case MV_VarCredentialGroups: {
      Vector<string> g(0, 5);
      if (Context::decode_item(s, g) == 0) return 0;
      user_groups.clear();
      for (int i = 0; i < g.size(); ++i) {
        unsigned id = 0;
        // One malformed entry fails the whole item instead of being skipped, so a group list is
        // not silently shortened.
        if (!parseId(g[i].c_str(), id)) return 0;
        user_groups.push_back(static_cast<gid_t>(id));
      }
      return 1;
    }
    default:
      return Context::decode(spec, s);
  }
}

Element* Credential::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarCredentialUserName:
      return Element::allocate_string(user_name);
    case MV_VarCredentialUid:
      return Element::allocate_int(static_cast<int>(user_uid));
    case MV_VarCredentialGid:
      return Element::allocate_int(static_cast<int>(user_gid));
    default:
      return nullptr;
  }
}

Credential::return_code Credential::lookup() {
  // Success is cached and failure is not, so a later call after a failure searches again.
  if (looked_up) return OKAY;
  // The text fields of pw point into this buffer, so it is a member and must live as long as pw is
  // used.
  pw_buf.assign(16384, '\0');
  if (user_name.length() == 0 || getpwnam_mv(user_name.c_str(), &pw, pw_buf.data(), pw_buf.size()) != 0) {
    saved_errno = errno;
    return NO_USER;
  }
  // The schedd's idea of the user must be the node's.
  if (pw.pw_uid != user_uid) return UID_MISMATCH;
  looked_up = true;
  return OKAY;
}

// The result points into this object and must not be used after it is destroyed; null means that
// lookup() failed.
const struct passwd* Credential::getPasswd() { return lookup() == OKAY ? &pw : nullptr; }

Credential::return_code Credential::setUserEuid() {
  return_code rc = lookup();
  if (rc != OKAY) return rc;
  if (geteuid() == user_uid) return OKAY;
  // The effective uid is read back, so a call that reports success without the change taking
  // effect still counts as a failure.
  if (seteuid(user_uid) != 0 || geteuid() != user_uid) {
    saved_errno = errno;
    return SETEUID_FAILED;
  }
  return OKAY;
}

Credential::return_code Credential::setCredentials() {
  return_code rc = lookup();
  if (rc != OKAY) return rc;
  uid_t real = getuid();
  // The real uid is untouched by setUserEuid(), so it tells where to return: a daemon with real
  // uid 0 acting as 1001 goes back to 0.
  if (geteuid() != real && (seteuid(real) != 0 || geteuid() != real)) {
    saved_errno = errno;
    return RESTORE_FAILED;
  }
  return OKAY;
}

Credential::return_code Credential::setGroups() {
  return_code rc = lookup();
  if (rc != OKAY) return rc;
  if (geteuid() != 0) {
    // Only root can change groups; a process that already is the user keeps
    // the groups it has.
    if (getuid() == user_uid && geteuid() == user_uid) return OKAY;
    saved_errno = EPERM;
    return SETGROUPS_FAILED;
  }
  // Without a list, the group database supplies the groups and user_gid is added. With a list,
  // exactly those groups are set.
  int r = user_groups.empty() ? initgroups(user_name.c_str(), user_gid)
                              : setgroups(user_groups.size(), user_groups.data());
  if (r != 0) {
    saved_errno = errno;
    return SETGROUPS_FAILED;
  }
  return OKAY;
}

Credential::return_code Credential::setProcessCredentials(int) {
  return_code rc = lookup();
  if (rc != OKAY) return rc;
  // The gid goes first, because once the uid is given up the process may no longer change its gid.
  if (setresgid(user_gid, user_gid, user_gid) != 0 || getgid() != user_gid || getegid() != user_gid) {
    saved_errno = errno;
    return SETGID_FAILED;
  }
  // Real, effective and saved uid are all set; a saved uid left at 0 would let the process return
  // to root.
  if (setresuid(user_uid, user_uid, user_uid) != 0 || getuid() != user_uid || geteuid() != user_uid) {
    saved_errno = errno;
    return SETUID_FAILED;
  }
  // Trying to take root back has to fail. The test is skipped for uid 0, where it would succeed
  // rightly.
  if (user_uid != 0 && (setreuid(static_cast<uid_t>(-1), 0) == 0 || geteuid() == 0)) {
    saved_errno = EPERM;
    return REGAINED;
  }
  return OKAY;
}

// Builds one sentence, such as "prog: The uid could not be set (user alice, uid 1001, gid 100),
// errno = 1 (Operation not permitted)." The errno part is left out when saved_errno is 0, and OKAY
// gives empty text.
void Credential::errorMsg(return_code rc, const char* program, string& text) const {
  const char* what = "";
  switch (rc) {
    case OKAY: text = ""; return;
    case NO_USER: what = "The user is not known on this machine"; break;
    case UID_MISMATCH: what = "The uid of the user differs on this machine"; break;
    case SETEUID_FAILED: what = "The effective uid could not be set"; break;
    case RESTORE_FAILED: what = "The effective uid could not be set back"; break;
    case SETGROUPS_FAILED: what = "The supplementary groups could not be set"; break;
    case SETGID_FAILED: what = "The gid could not be set"; break;
    case SETUID_FAILED: what = "The uid could not be set"; break;
    case REGAINED: what = "The previous identity could still be regained"; break;
  }
  std::string t = std::string(program != nullptr ? program : "") + ": " + what + " (user " + user_name.c_str() +
                  ", uid " + std::to_string(static_cast<long>(user_uid)) + ", gid " +
                  std::to_string(static_cast<long>(user_gid)) + ")";
  if (saved_errno != 0) t += std::string(", errno = ") + std::to_string(saved_errno) + " (" + strerror(saved_errno) + ")";
  t += ".";
  text = string(t.c_str());
}

void Credential::mailMsg(const char*, string& text) const { text = ""; }
