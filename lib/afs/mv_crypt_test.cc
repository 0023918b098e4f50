// One token locked, unlocked, read from and installed into the token cache
// (the stand-in cache of testing/afs).
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>

#include "h/mv_afs.h"
#include "testing/afs/fake_ktc.h"

namespace {

bool sameBytes(const struct ktc_token& a, const struct ktc_token& b) { return memcmp(&a, &b, sizeof a) == 0; }

class MvCryptTest : public ::testing::Test {
 protected:
  // The fake cache is shared by the whole process, so each test starts by emptying it.
  void SetUp() override { fake_ktc_reset(); }
  struct ktc_principal service = fake_principal("afs", "cell.example");
  struct ktc_principal client = fake_principal("alice", "cell.example");
};

TEST_F(MvCryptTest, LockThenUnlockRestoresEveryTicketLength) {
  // Lengths 0 to 39 go one by one, covering every remainder of the 8-byte DES block; from 40 on
  // the step is 997, ending at 11007.
  for (int len = 0; len <= 12000; len += (len < 40 ? 1 : 997)) {
    SCOPED_TRACE("ticketLen " + std::to_string(len));
    // The end time is half of the token key, so moving it with the length makes the shared cipher
    // change keys during the loop.
    struct ktc_token t = fake_token(1000, 2000 + len, len, 0x5A), clear = t;
    afs_LockToken(&service, &t);
    // Holds for length 0 too, because the session key is enciphered whatever the ticket length.
    EXPECT_FALSE(sameBytes(clear, t));
    // Only the session key and the ticket's used bytes change.
    EXPECT_EQ(clear.startTime, t.startTime);
    EXPECT_EQ(clear.endTime, t.endTime);
    EXPECT_EQ(clear.kvno, t.kvno);
    EXPECT_EQ(clear.ticketLen, t.ticketLen);
    EXPECT_EQ(0, memcmp(clear.ticket + len, t.ticket + len, sizeof t.ticket - static_cast<size_t>(len)));
    if (len == 0) {
      EXPECT_EQ(0, memcmp(clear.ticket, t.ticket, sizeof t.ticket));
    }
    afs_UnLockToken(&service, &t);
    EXPECT_TRUE(sameBytes(clear, t));
  }
}

// 2000 and 2002 end in the bytes 0xD0 and 0xD2, which differ in a bit the key uses; 2001 would end
// in 0xD1 and give the same key as 2000.
TEST_F(MvCryptTest, TokensWithOtherTimesAreLockedUnderOtherKeys) {
  // (The low bit of each key byte is parity: times differing only there share a key.)
  struct ktc_token a = fake_token(1000, 2000, 64, 1), b = fake_token(1000, 2002, 64, 1);
  afs_LockToken(&service, &a);
  afs_LockToken(&service, &b);
  EXPECT_NE(0, memcmp(&a.sessionKey, &b.sessionKey, sizeof a.sessionKey));
}

TEST_F(MvCryptTest, TicketLengthsOutsideTheTicketTouchNothingOutsideIt) {
  // The guard follows the token directly, so a write running past the ticket's end shows up in it.
  struct Holder {
    struct ktc_token t;
    char guard[64];
  } h;
  memset(h.guard, 0x77, sizeof h.guard);
  // -5 is taken as 0 ticket bytes, the other two as the full 12000. Locking and unlocking bound
  // the length alike, so the round trip still restores the token.
  for (int len : {-5, 12001, 1 << 30}) {
    SCOPED_TRACE(len);
    h.t = fake_token(10, 20, 12000, 3);
    h.t.ticketLen = len;
    struct ktc_token clear = h.t;
    afs_LockToken(&service, &h.t);
    afs_UnLockToken(&service, &h.t);
    EXPECT_TRUE(sameBytes(clear, h.t));
    for (char g : h.guard) ASSERT_EQ(0x77, g);
  }
}

TEST_F(MvCryptTest, ReadTokensAreLockedAndInstalledOnesGoInClearAndComeBackLocked) {
  time_t now = time(nullptr);
  // The end lies an hour ahead so that afs_SetToken gets past its expiry check.
  struct ktc_token clear = fake_token(static_cast<int>(now - 10), static_cast<int>(now + 3600), 100, 9);
  fake_ktc_add(FakeKtcEntry{service, clear, client});
  struct ktc_token t;
  struct ktc_principal who;
  ASSERT_EQ(1, afs_GetToken(&service, &t, &who));
  EXPECT_STREQ("alice", who.name);
  EXPECT_FALSE(sameBytes(clear, t));
  struct ktc_token locked = t;

  // Emptied so that the one entry found below can only come from afs_SetToken.
  fake_ktc_reset();
  EXPECT_EQ(1, afs_SetToken(&service, &t, &who));
  ASSERT_EQ(1u, fake_ktc_entries().size());
  EXPECT_TRUE(sameBytes(clear, fake_ktc_entries()[0].token));  // the cache got it in the clear
  EXPECT_TRUE(sameBytes(locked, t));                          // the caller's copy is locked again

  // The token is unlocked before the cache is called and locked again whatever the result, so a
  // refusal must also leave it locked.
  fake_ktc_refuse_set(true);
  EXPECT_EQ(2, afs_SetToken(&service, &t, &who));
  EXPECT_TRUE(sameBytes(locked, t));

  struct ktc_principal nobody = fake_principal("nobody", "cell.example");
  EXPECT_EQ(0, afs_GetToken(&nobody, &t, &who));
}

TEST_F(MvCryptTest, TokenEndingThisSecondIsRefusedAsExpiredAndLeftLocked) {
  time_t now = time(nullptr);
  // Expiry is tested with >=, so an end equal to the current second already counts as past, even
  // if the clock ticks before the call.
  struct ktc_token t = fake_token(static_cast<int>(now - 100), static_cast<int>(now), 32, 4);
  afs_LockToken(&service, &t);
  struct ktc_token locked = t;
  EXPECT_EQ(3, afs_SetToken(&service, &t, &client));
  // The refusal comes before the unlock step, so the token's bytes are never touched.
  EXPECT_TRUE(sameBytes(locked, t));
  EXPECT_TRUE(fake_ktc_entries().empty());
}

}  // namespace
