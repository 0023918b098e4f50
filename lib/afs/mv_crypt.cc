// mv_crypt: reading, installing, locking and unlocking one AFS token.
#include <errno.h>
#include <time.h>

#include <cstdint>

#include "cdmf/cdmf.h"
#include "h/mv_afs.h"
#include "lib/util/dprintf.h"

static_assert(sizeof(struct ktc_principal) == 192, "ktc_principal is the client library's 192 bytes");
static_assert(sizeof(struct ktc_token) == 12024, "ktc_token is the client library's 12024 bytes");

namespace {

// The cipher of the last token key, shared by every call (one thread at a
// time, as the interface says).
CdmfCipher& cipher() {
  static CdmfCipher* c = new CdmfCipher;  // lives as long as the process
  return *c;
}

// The token key: startTime, the more significant half, then endTime, each
// as its 32-bit value, most significant byte first.
void tokenKey(const struct ktc_token* t, unsigned char block[8]) {
  uint32_t s = static_cast<uint32_t>(t->startTime), e = static_cast<uint32_t>(t->endTime);
  for (int i = 0; i < 4; ++i) {
    block[i] = static_cast<unsigned char>(s >> (24 - 8 * i));
    block[4 + i] = static_cast<unsigned char>(e >> (24 - 8 * i));
  }
}

// The bytes of the ticket that are in use; a length outside the ticket is
// taken as the nearest bound, so nothing outside the token is touched.
size_t ticketBytes(const struct ktc_token* t) {
  if (t->ticketLen < 0) return 0;
  if (t->ticketLen > static_cast<int>(sizeof t->ticket)) return sizeof t->ticket;
  return static_cast<size_t>(t->ticketLen);
}

void process(struct ktc_token* t, bool lock) {
  if (t == nullptr) return;
  unsigned char block[8];
  tokenKey(t, block);
  if (!cipher().setKey(block)) {
    dprintfx(D_ALWAYS, "afs token: DES is not available from libcrypto; the token is left as it is.\n");
    return;
  }
  unsigned char* key = reinterpret_cast<unsigned char*>(&t->sessionKey);
  unsigned char* ticket = reinterpret_cast<unsigned char*>(t->ticket);
  if (lock) {
    cipher().encipher(key, sizeof t->sessionKey);
    cipher().encipher(ticket, ticketBytes(t));
  } else {
    cipher().decipher(key, sizeof t->sessionKey);
    cipher().decipher(ticket, ticketBytes(t));
  }
}

}  // namespace

extern "C" {

void afs_LockToken(struct ktc_principal*, struct ktc_token* token) { process(token, true); }

void afs_UnLockToken(struct ktc_principal*, struct ktc_token* token) { process(token, false); }

int afs_GetToken(struct ktc_principal* service, struct ktc_token* token, struct ktc_principal* client) {
  int rc = ktc_GetToken(service, token, sizeof(struct ktc_token), client);
  int err = errno;
  dprintfx(D_AFS, "afs_GetToken Service=%s, rc=%d, errno =%d.\n", service != nullptr ? service->cell : "", rc, err);
  if (rc != 0) return 0;
  afs_LockToken(service, token);
  return 1;
}

int afs_SetToken(struct ktc_principal* service, struct ktc_token* token, struct ktc_principal* client) {
  if (time(nullptr) >= token->endTime) return 3;
  afs_UnLockToken(service, token);
  int rc = ktc_SetToken(service, token, client, 0);
  int err = errno;
  afs_LockToken(service, token);
  dprintfx(D_AFS, "afs_SetToken Service=%s, rc=%d, errno =%d.\n", service != nullptr ? service->cell : "", rc, err);
  return rc == 0 ? 1 : 2;
}

}  // extern "C"
