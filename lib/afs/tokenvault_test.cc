// The token vault against the stand-in token cache and the stand-in
// renewal program, run as a user made for the test.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "h/mv_afs.h"
#include "testing/afs/fake_ktc.h"
#include "testing/test_user.h"

namespace {


// A file that cannot be opened gives an empty string, so a renewal program that never wrote its
// file shows up as a failed comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TokenVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ktc_reset();
    now = static_cast<int>(time(nullptr));
    // mkdtemp writes the final name into the X's, so the template has to be a writable array and
    // dir is taken only afterwards.
    char tmpl[] = "/tmp/morv-vault-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    chmod(dir.c_str(), 0777);  // the renewal program, as the test user, writes here
  }
  void TearDown() override {
    if (data != nullptr) afs_PurgeData(data);
    std::system(("rm -rf " + dir).c_str());
    // setenv changes the whole test process and the renewal program inherits it, so a leftover
    // variable would steer the next test.
    for (const char* v : {"RENEW_MODE", "RENEW_OK_ITEMS", "RENEW_COUNTER", "RENEW_IDS", "RENEW_NOTE"}) unsetenv(v);
  }

  // The renewal program runs as a user of its own.
  bool testUser(struct passwd* pw) { return ensureTestUser(pw); }

  // The end is an absolute time in seconds; one before now, such as now - 1, makes a token that
  // has already ended.
  void addToken(const char* service_name, int end, unsigned char fill) {
    fake_ktc_add(FakeKtcEntry{fake_principal(service_name, "cell.example"), fake_token(now - 60, end, 200, fill),
                              fake_principal("alice", "cell.example")});
  }

  // The clear token of item i.
  struct ktc_token clearToken(int i) {
    // Unlocking works in place, so it is done on a copy and the record keeps its locked token.
    struct ktc_token t = data->item[i].token;
    afs_UnLockToken(&data->item[i].service, &t);
    return t;
  }

  int now = 0;
  std::string dir;
  afs_data_t* data = nullptr;
  char program[sizeof MORV_RENEWAL_STANDIN] = MORV_RENEWAL_STANDIN;
};

TEST_F(TokenVaultTest, GatheringTakesEveryReadableTokenLockedAndAppendsOnEachCall) {
  data = afs_GetData();
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(0, data->head.count);
  EXPECT_EQ(nullptr, data->item);
  EXPECT_EQ(1, data->head.version);
  EXPECT_EQ(12408, data->head.size);

  addToken("afs", now + 3600, 1);
  addToken("hidden", now + 3600, 2);
  addToken("afs2", now + 3600, 3);
  fake_ktc_unreadable("hidden");
  ASSERT_NE(nullptr, afs_GetItems(data));
  // Three tokens are listed but the unreadable one is skipped without ending the walk, so afs2
  // moves up to index 1.
  ASSERT_EQ(2, data->head.count);
  EXPECT_STREQ("afs", data->item[0].service.name);
  EXPECT_STREQ("afs2", data->item[1].service.name);
  EXPECT_NE(0, memcmp(&data->item[0].token, &fake_ktc_entries()[0].token, sizeof(struct ktc_token)));
  struct ktc_token t = clearToken(0);
  EXPECT_EQ(0, memcmp(&t, &fake_ktc_entries()[0].token, sizeof t));

  // The walk starts again from the first token and appends behind the existing items: 2 + 2 = 4.
  afs_GetItems(data);
  EXPECT_EQ(4, data->head.count);
}

TEST_F(TokenVaultTest, InstallingReportsEachItemAndAnEmptyRecordGivesNothing) {
  afs_data_t empty;
  afs_InitData(&empty);
  EXPECT_EQ(nullptr, afs_SetData(&empty));
  EXPECT_EQ(nullptr, afs_SetData(nullptr));

  addToken("good", now + 3600, 1);
  addToken("old", now - 1, 2);
  data = afs_GetData();
  ASSERT_EQ(2, data->head.count);
  // Emptying the cache first means the later entry count shows only what afs_SetData installed.
  afs_DestroyTkn();
  EXPECT_TRUE(fake_ktc_entries().empty());
  afs_rc_t* rc = afs_SetData(data);
  ASSERT_NE(nullptr, rc);
  ASSERT_EQ(2, rc->count);
  EXPECT_EQ(1, rc->rc_vector[0]);
  EXPECT_EQ(3, rc->rc_vector[1]);
  EXPECT_EQ(1u, fake_ktc_entries().size());
  // The vector is an allocation of its own and must go before the record that points to it.
  free(rc->rc_vector);
  free(rc);

  fake_ktc_refuse_set(true);
  rc = afs_SetData(data);
  EXPECT_EQ(2, rc->rc_vector[0]);
  free(rc->rc_vector);
  free(rc);
}

TEST_F(TokenVaultTest, RenewalRunsAsTheUserAndAnyFailedItemFailsTheRun) {
  struct passwd pw;
  if (!testUser(&pw)) GTEST_SKIP() << "needs root to run the renewal program as a test user";
  for (const char* s : {"a", "b", "c"}) addToken(s, now + 100, 5);
  data = afs_GetData();
  ASSERT_EQ(3, data->head.count);
  afs_item_t before[3];
  memcpy(before, data->item, sizeof before);

  setenv("RENEW_OK_ITEMS", "1", 1);
  std::string counter = dir + "/counter", ids = dir + "/ids";
  setenv("RENEW_COUNTER", counter.c_str(), 1);
  setenv("RENEW_IDS", ids.c_str(), 1);
  char user[64];
  snprintf(user, sizeof user, "%s", testUserName());
  // The first item succeeds and the next two fail; one failure is enough to turn the result to 0,
  // yet all three items are still tried.
  EXPECT_EQ(0, afs_DoGetNewToks(data, program, nullptr, user));

  // The first item holds the renewed token, locked; the others are as they were.
  struct ktc_token t = clearToken(0);
  EXPECT_EQ(now + 100 + 3600, t.endTime);
  EXPECT_EQ(0, memcmp(&before[1], &data->item[1], sizeof before[1]));
  EXPECT_EQ(0, memcmp(&before[2], &data->item[2], sizeof before[2]));
  std::ostringstream want;
  // One line per item, since the program is started afresh for each, including those whose renewal
  // fails. Real and effective ids must both be the user's.
  for (int i = 0; i < 3; ++i) want << pw.pw_uid << " " << pw.pw_uid << " " << pw.pw_gid << " " << pw.pw_gid << "\n";
  EXPECT_EQ(want.str(), slurp(ids));

  // With every item renewed the run succeeds.
  unsetenv("RENEW_OK_ITEMS");
  EXPECT_EQ(1, afs_DoGetNewToks(data, program, nullptr, user));
}

TEST_F(TokenVaultTest, EnvironmentTextsReachTheProgramOnlyAndShortAnswersChangeNothing) {
  struct passwd pw;
  if (!testUser(&pw)) GTEST_SKIP() << "needs root to run the renewal program as a test user";
  addToken("afs", now + 100, 6);
  data = afs_GetData();
  char user[64];
  snprintf(user, sizeof user, "%s", testUserName());

  char mode[] = "RENEW_MODE=env", note[] = "RENEW_NOTE=from-the-caller";
  char* env[] = {mode, note, nullptr};
  EXPECT_EQ(1, afs_DoGetNewToks(data, program, env, user));
  // The client comes back from the program along with the service and token, so the note in its
  // name proves the variable arrived.
  EXPECT_STREQ("from-the-caller", data->item[0].client.name);
  EXPECT_EQ(nullptr, getenv("RENEW_NOTE"));

  afs_item_t before = data->item[0];
  setenv("RENEW_MODE", "short", 1);
  EXPECT_EQ(0, afs_DoGetNewToks(data, program, nullptr, user));
  // An item is overwritten only after service, client and token have all been read, so a short
  // answer leaves every byte alone.
  EXPECT_EQ(0, memcmp(&before, &data->item[0], sizeof before));
}

TEST_F(TokenVaultTest, UnknownUserOrMissingProgramFailsTheItemAndTheCallerGoesOn) {
  addToken("afs", now + 100, 7);
  data = afs_GetData();
  afs_item_t before = data->item[0];
  char nobody[] = "no-such-user-here", missing[] = "/nonexistent/renewal";
  testing::internal::CaptureStderr();
  // The unknown user is reported by the forked child on descriptor 2, which it shares with the
  // capture. The call waits for the child, so the text is complete when it is read.
  EXPECT_EQ(0, afs_DoGetNewToks(data, program, nullptr, nobody));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("User no-such-user-here does not exist"));
  struct passwd pw;
  if (testUser(&pw)) {
    char user[64];
    snprintf(user, sizeof user, "%s", testUserName());
    EXPECT_EQ(0, afs_DoGetNewToks(data, missing, nullptr, user));
  }
  EXPECT_EQ(0, memcmp(&before, &data->item[0], sizeof before));
  afs_data_t empty;
  // An empty record returns 0 before the user is looked up or any program is started.
  EXPECT_EQ(0, afs_DoGetNewToks(afs_InitData(&empty), program, nullptr, nobody));
}

TEST_F(TokenVaultTest, NewAuthenticationGroupAndPurges) {
  addToken("afs", now + 100, 8);
  EXPECT_EQ(1, afs_DoSetPag());
  EXPECT_EQ(1, fake_ktc_setpag_calls());
  EXPECT_TRUE(fake_ktc_entries().empty());
  // The new group left the cache empty, so the token is added again to give the purge something to
  // release.
  addToken("afs", now + 100, 8);
  data = afs_GetData();
  EXPECT_EQ(nullptr, afs_PurgeItems(data));
  EXPECT_EQ(nullptr, data->item);
  EXPECT_EQ(1, data->head.count);  // left for the caller to reset
  EXPECT_EQ(nullptr, afs_PurgeData(data));
  data = nullptr;
  EXPECT_EQ(nullptr, afs_PurgeData(nullptr));
}

}  // namespace
