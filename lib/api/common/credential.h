// The credentials of a job's user, as the schedd hands them to the user file
// proxy: user name, uid, gid and supplementary groups. An object-model
// element (kind MV_CredentialType) so that it travels on a record stream.
// The identity change is split into the steps the proxy takes in order:
// setUserEuid (effective uid only, to act as the user), setCredentials
// (back to the real identity, checked), setGroups (supplementary groups),
// setProcessCredentials (gid, then uid, both real and effective, then a
// check that the old identity cannot be taken back). Each step checks its
// result. Not thread-safe.
#ifndef MORV_LIB_API_COMMON_CREDENTIAL_H
#define MORV_LIB_API_COMMON_CREDENTIAL_H

#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/sdo/context.h"
#include "lib/util/mvstring.h"

#define MV_CRED_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_CRED_ITEM(MV_VarCredentialTypeORIGIN, 18000);
MV_CRED_ITEM(MV_VarCredentialUserName, 18001);
MV_CRED_ITEM(MV_VarCredentialUid, 18002);
MV_CRED_ITEM(MV_VarCredentialGid, 18003);
MV_CRED_ITEM(MV_VarCredentialGroups, 18004);  // string list of decimal gids
MV_CRED_ITEM(MV_VarCredentialTypeMAX, 18005);
#undef MV_CRED_ITEM

class Credential : public Context {
 public:
  enum return_code { OKAY = 0, NO_USER = 1, UID_MISMATCH = 2, SETEUID_FAILED = 3, RESTORE_FAILED = 4,
                     SETGROUPS_FAILED = 5, SETGID_FAILED = 6, SETUID_FAILED = 7, REGAINED = 8 };

  Credential() = default;
  Credential(const string& user, uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
  ~Credential() override = default;

  MV_Type type() const override { return MV_ContextType; }
  MV_Type sub_type() const override { return MV_CredentialType; }
  const char* type_name() const override { return "Credential"; }
  static Context* createNew() { return new Credential(); }
  // Registers the class with the context factory (once is enough).
  static void registerType();

  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }

  const char* uname() const { return user_name.c_str(); }
  uid_t uid() const { return user_uid; }
  gid_t gid() const { return user_gid; }
  const std::vector<gid_t>& groups() const { return user_groups; }
  // The user's password-database entry (looked up by the first step that
  // needs it), or null when the user is unknown.
  const struct passwd* getPasswd();

  // Makes the user the effective user. The user must exist, and its uid in
  // the password database must be the credential's.
  return_code setUserEuid();
  // Ends the effective-user phase: takes back the real user as effective
  // user, so that the full change can be made.
  return_code setCredentials();
  // Sets the supplementary groups: the credential's list, or the user's
  // groups from the group database when the list is empty.
  return_code setGroups();
  // Sets the real and effective gid, then uid, and checks that the old
  // identity cannot be regained. 'flags' is kept for the callers' form.
  return_code setProcessCredentials(int flags);

  // The text of a failure, with the program name in front.
  void errorMsg(return_code rc, const char* program, string& text) const;
  // A note for the user about the credentials; empty here.
  void mailMsg(const char* program, string& text) const;

 private:
  return_code lookup();

  string user_name;
  uid_t user_uid = static_cast<uid_t>(-1);
  gid_t user_gid = static_cast<gid_t>(-1);
  std::vector<gid_t> user_groups;
  int saved_errno = 0;
  bool looked_up = false;
  struct passwd pw {};
  std::vector<char> pw_buf;
};

#endif  // MORV_LIB_API_COMMON_CREDENTIAL_H
