// A link-time stand-in for the AFS client library's token-cache calls
// (ktc_GetToken, ktc_SetToken, ktc_ListTokens, ktc_ForgetAllTokens,
// setpag): a token cache in the test process's memory. A real token cache
// needs the AFS kernel module and a cell, which tests cannot have.
#ifndef MORV_TESTING_AFS_FAKE_KTC_H
#define MORV_TESTING_AFS_FAKE_KTC_H

#include <vector>

#include "h/mv_afs.h"

struct FakeKtcEntry {
  struct ktc_principal service;
  struct ktc_token token;  // in the clear, as the cache holds it
  struct ktc_principal client;
};

// Empties the cache and clears the switches below.
void fake_ktc_reset();
// Puts a token in the cache (in the clear).
void fake_ktc_add(const FakeKtcEntry& e);
// What the cache holds now, in insertion order.
const std::vector<FakeKtcEntry>& fake_ktc_entries();
// ktc_SetToken refuses every token while set; ktc_GetToken refuses the
// service whose name is 'unreadable'.
void fake_ktc_refuse_set(bool refuse);
void fake_ktc_unreadable(const char* name);
int fake_ktc_setpag_calls();

// A principal and a clear token made from small numbers, for tests.
struct ktc_principal fake_principal(const char* name, const char* cell);
struct ktc_token fake_token(int start, int end, int ticket_len, unsigned char fill);

#endif  // MORV_TESTING_AFS_FAKE_KTC_H
