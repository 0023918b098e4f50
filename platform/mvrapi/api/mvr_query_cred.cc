// The identity helpers of the query conversation (mvr_query_cred.h).
#include "platform/mvrapi/api/mvr_query_cred.h"

#include "lib/sdo/cred_trelvo.h"

#include <munge.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

// Carries a user's identity in MUNGE credentials, asks the kernel who holds the other end of a
// Unix-domain socket, and maps uids to names and users to groups. Encoding and decoding each build
// a context of their own through one helper, which points it at the socket this first function
// picks from the environment, and destroy it before returning. No state is kept between calls.
const char* mvr_munge_socket() {
  const char* s = getenv("MORV_MUNGE_SOCKET");
  return (s != nullptr && *s != '\0') ? s : nullptr;
}

namespace {

munge_ctx_t newContext(string& why) {
  munge_ctx_t ctx = munge_ctx_create();
  if (ctx == nullptr) {
    why = "cannot create a MUNGE context";
    return nullptr;
  }
  if (const char* sock = mvr_munge_socket()) {
    if (munge_ctx_set(ctx, MUNGE_OPT_SOCKET, sock) != EMUNGE_SUCCESS) {
      why = string("cannot use MUNGE socket ") + sock;
      munge_ctx_destroy(ctx);
      return nullptr;
    }
  }
  return ctx;
}

}  // namespace

int mvr_munge_encode(const string& claimed_user, string& cred, string& why) {
  munge_ctx_t ctx = newContext(why);
  if (ctx == nullptr) return -1;
  char* out = nullptr;
  munge_err_t rc = munge_encode(&out, ctx, claimed_user.c_str(), claimed_user.length());
  int result = -1;
  if (rc == EMUNGE_SUCCESS && out != nullptr) {
    cred = out;
    result = 0;
  } else {
    // The context's own message is preferred; munge_ctx_strerror gives null when the context
    // recorded no error, and then the general text for the code is used.
    why = munge_ctx_strerror(ctx) != nullptr ? munge_ctx_strerror(ctx) : munge_strerror(rc);
  }
  free(out);
  munge_ctx_destroy(ctx);
  return result;
}

int mvr_munge_decode(const string& cred, uid_t& uid, string& payload, string& why) {
  munge_ctx_t ctx = newContext(why);
  if (ctx == nullptr) return -1;
  void* data = nullptr;
  int len = 0;
  uid_t u = uid_t(-1);
  gid_t g = gid_t(-1);
  munge_err_t rc = munge_decode(cred.c_str(), ctx, &data, &len, &u, &g);
  int result = -1;
  if (rc == EMUNGE_SUCCESS) {
    uid = u;
    payload = string();
    if (data != nullptr && len > 0) {
      std::vector<char> text(static_cast<char*>(data), static_cast<char*>(data) + len);
      // The added NUL bounds strlen: three bytes "bob" measure 3 and are accepted, while four
      // bytes with a NUL in third place measure 2 and are refused.
      text.push_back('\0');
      // A payload with a NUL inside is not a user name.
      if (std::strlen(text.data()) == static_cast<size_t>(len)) payload = text.data();
      else rc = EMUNGE_CRED_INVALID;
    }
    if (rc == EMUNGE_SUCCESS) result = 0;
  }
  if (result != 0) why = munge_ctx_strerror(ctx) != nullptr ? munge_ctx_strerror(ctx) : munge_strerror(rc);
  // MUNGE can hand back a buffer even with a failing code, such as for an expired credential, so
  // it is wiped and freed whatever the result.
  if (data != nullptr) {
    memset(data, 0, static_cast<size_t>(len > 0 ? len : 0));
    free(data);
  }
  munge_ctx_destroy(ctx);
  return result;
}

int mvr_peer_uid(int fd, uid_t& uid) {
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  // The family is checked first because SO_PEERCRED has a meaningful answer only for a Unix-domain
  // peer.
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX)
    return -1;
  ucred cr;
  socklen_t cl = sizeof cr;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &cl) != 0 || cl != sizeof cr) return -1;
  uid = cr.uid;
  return 0;
}

int mvr_user_name(uid_t uid, string& name) {
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null 'found' for an unknown uid, so both are tested.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return -1;
  name = found->pw_name;
  return 0;
}

int mvr_user_in_group(const string& user, const string& group) { return user_in_unix_group(user, group); }
