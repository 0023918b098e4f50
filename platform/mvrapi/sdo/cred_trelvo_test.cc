// A proved identity: group membership, and the stream that owns it.
#include "lib/sdo/cred_trelvo.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "lib/sdo/net_record_stream.h"

namespace {

TEST(CredTrelvoTest, AdministratorIsAMemberOfTheAdminGroup) {
  // Using the account that runs the test makes the cases hold on any machine where that account
  // has user and group entries.
  passwd* me = getpwuid(geteuid());
  ASSERT_NE(nullptr, me);
  group* primary = getgrgid(me->pw_gid);
  ASSERT_NE(nullptr, primary);
  // getpwuid and getgrgid return static storage that later lookups may overwrite, so the names are
  // saved before any case runs.
  const string user(me->pw_name);
  const string own_group(primary->gr_name);
  struct {
    const char* what;
    string user, group;
    int member;
  } cases[] = {
      {"the user's primary group", user, own_group, 1},
      {"a group that does not exist", user, string("no-such-group-here"), 0},
      {"a user that does not exist", string("no-such-user-here"), own_group, 0},
      {"no group named", user, string(), 0},
      {"no user named", string(), own_group, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Membership is looked up by user name alone, so the same uid can serve each row, even those
    // with an unknown or missing user.
    CredTrelvo cred(c.user, geteuid(), c.group);
    EXPECT_EQ(c.member, cred.userInSecAdminGroup());
  }
}

TEST(CredTrelvoTest, StreamOwnsTheCredentialItHolds) {
  NetRecordStream s;
  EXPECT_EQ(nullptr, s.getCred());
  // The stream takes the pointer over, so the test deletes neither credential.
  s.setCred(new CredTrelvo(string("alice"), 1000, string("admins")));
  s.setCred(new CredTrelvo(string("bob"), 1001, string("admins")));  // the first is deleted
  ASSERT_NE(nullptr, s.getCred());
  EXPECT_STREQ("bob", s.getCred()->userName().c_str());
  EXPECT_EQ(1001u, s.getCred()->uid());
}  // the stream deletes the second

}  // namespace
