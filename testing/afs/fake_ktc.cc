/*
 * Keeps tokens in one vector, looked up by service principal, which the test controls and the
 * C-linkage library calls share. A caller lists services by index and then fetches each token by
 * its principal. The state lasts as long as the process, so a test must call fake_ktc_reset() to
 * be free of what an earlier one left.
 */
#include "testing/afs/fake_ktc.h"

#include <string.h>

#include <string>

namespace {
std::vector<FakeKtcEntry> cache;
bool refuseSet = false;
std::string unreadable;
int setpags = 0;

bool same(const struct ktc_principal& a, const struct ktc_principal& b) {
  return strcmp(a.name, b.name) == 0 && strcmp(a.instance, b.instance) == 0 && strcmp(a.cell, b.cell) == 0;
}
}  // namespace

void fake_ktc_reset() {
  cache.clear();
  refuseSet = false;
  unreadable.clear();
  setpags = 0;
}
// Does not look for duplicates: of two entries for one service, ktc_GetToken finds only the first.
void fake_ktc_add(const FakeKtcEntry& e) { cache.push_back(e); }
const std::vector<FakeKtcEntry>& fake_ktc_entries() { return cache; }
void fake_ktc_refuse_set(bool refuse) { refuseSet = refuse; }
void fake_ktc_unreadable(const char* name) { unreadable = name; }
int fake_ktc_setpag_calls() { return setpags; }

struct ktc_principal fake_principal(const char* name, const char* cell) {
  struct ktc_principal p;
  memset(&p, 0, sizeof p);
  strncpy(p.name, name, sizeof p.name - 1);
  strncpy(p.cell, cell, sizeof p.cell - 1);
  return p;
}

// The bytes follow from fill, so tests can predict them: fill 16 gives ticket bytes 16, 29, 10 and
// so on. ticketLen is stored as given, even when the loop stops at the array's end.
struct ktc_token fake_token(int start, int end, int ticket_len, unsigned char fill) {
  struct ktc_token t;
  memset(&t, 0, sizeof t);
  t.startTime = start;
  t.endTime = end;
  for (int i = 0; i < 8; ++i) reinterpret_cast<unsigned char*>(&t.sessionKey)[i] = static_cast<unsigned char>(fill + i);
  t.kvno = 7;
  t.ticketLen = ticket_len;
  for (int i = 0; i < ticket_len && i < static_cast<int>(sizeof t.ticket); ++i) {
    t.ticket[i] = static_cast<char>(fill ^ (i * 13));
  }
  return t;
}

extern "C" {

// Start with prev 0 and pass next back in: two entries are read at 0 and 1, and 2 reports the end,
// leaving both outputs untouched.
int ktc_ListTokens(int prev, int* next, struct ktc_principal* service) {
  if (prev < 0 || prev >= static_cast<int>(cache.size())) return 11862791;  // end of the cache
  *service = cache[static_cast<size_t>(prev)].service;
  *next = prev + 1;
  return 0;
}

int ktc_GetToken(struct ktc_principal* service, struct ktc_token* token, int size, struct ktc_principal* client) {
  if (size < static_cast<int>(sizeof *token)) return 1;
  if (!unreadable.empty() && unreadable == service->name) return 11862790;
  for (const FakeKtcEntry& e : cache) {
    if (!same(e.service, *service)) continue;
    *token = e.token;
    *client = e.client;
    return 0;
  }
  return 11862790;
}

int ktc_SetToken(struct ktc_principal* service, struct ktc_token* token, struct ktc_principal* client, afs_int32) {
  if (refuseSet) return 11862792;
  // A known service is overwritten in place, so it keeps its position and the cache does not grow.
  for (FakeKtcEntry& e : cache) {
    if (!same(e.service, *service)) continue;
    e.token = *token;
    e.client = *client;
    return 0;
  }
  cache.push_back(FakeKtcEntry{*service, *token, *client});
  return 0;
}

int ktc_ForgetAllTokens(void) {
  cache.clear();
  return 0;
}

int setpag(void) {
  ++setpags;
  cache.clear();
  return 0;
}

}  // extern "C"
