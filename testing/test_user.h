// A local user for tests that change identity: made with useradd when
// missing (tests run as root in CI), with /bin/sh as its shell and no home.
// Header-only.
#ifndef MORV_TESTING_TEST_USER_H
#define MORV_TESTING_TEST_USER_H

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline const char* testUserName() { return "morv-test"; }

// Fills 'pw' with the test user's entry; false when not root or the user
// cannot be made (then the test skips).
inline bool ensureTestUser(struct passwd* pw) {
  if (geteuid() != 0) return false;
  if (getpwnam(testUserName()) == nullptr) {
    std::string cmd = std::string("useradd --system --no-create-home --shell /bin/sh ") + testUserName() +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 && getpwnam(testUserName()) == nullptr) return false;
  }
  struct passwd* p = getpwnam(testUserName());
  if (p == nullptr) return false;
  *pw = *p;
  return true;
}

#endif  // MORV_TESTING_TEST_USER_H
