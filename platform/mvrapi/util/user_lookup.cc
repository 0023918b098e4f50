#include "h/mv_user.h"

int getpwnam_mv(const char* name, struct passwd* pw, char* buf, size_t size) {
  if (name == nullptr || pw == nullptr || buf == nullptr) return -1;
  struct passwd* found = nullptr;
  int rc = getpwnam_r(name, pw, buf, size, &found);
  if (rc != 0) return rc;
  return found != nullptr ? 0 : -1;
}
