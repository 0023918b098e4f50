// The AFS token objects: mv_crypt keeps a token locked (its session key and
// ticket enciphered in place) between reading it from the AFS client's token
// cache and installing it again; tokenvault gathers, installs and renews the
// tokens of a process. Plain C linkage; the records are the OpenAFS client
// library's (ktc_principal, 192 bytes; ktc_token, 12024 bytes) and the
// vault's own, in the host's byte order.
//
// The lock is obfuscation, not protection: its key is made from the token's
// own time fields and published constants (doc/afs-tokens.md).
// Thread-safety: one thread at a time (the cipher's last key is shared).
#ifndef MORV_H_MV_AFS_H
#define MORV_H_MV_AFS_H

extern "C" {
#include <afs/param.h>
#include <afs/stds.h>
#include <afs/auth.h>
}
// The client library's headers define min and max as macros, which would
// break the standard library's headers included after this one.
#undef min
#undef max

extern "C" {

// mv_crypt.
// Reads the token of 'service' into 'token' and 'client' and locks it: 1,
// or 0 when the token cache has none.
int afs_GetToken(struct ktc_principal* service, struct ktc_token* token, struct ktc_principal* client);
// Installs a locked token: 1 installed, 2 refused by the token cache, 3
// expired (nothing touched). The token is locked again whatever happened.
int afs_SetToken(struct ktc_principal* service, struct ktc_token* token, struct ktc_principal* client);
void afs_LockToken(struct ktc_principal* service, struct ktc_token* token);
void afs_UnLockToken(struct ktc_principal* service, struct ktc_token* token);

// tokenvault.
typedef struct {
  struct ktc_principal service;
  struct ktc_token token;  // always locked while it lies in an item
  struct ktc_principal client;
} afs_item_t;

typedef struct {
  int version;  // 1
  int count;    // items
  int size;     // the size of one item, 12408
} afs_head_t;

typedef struct {
  afs_head_t head;
  afs_item_t* item;  // 'count' items, or null
} afs_data_t;

typedef struct {
  int count;
  int* rc_vector;  // one afs_SetToken result per item
} afs_rc_t;

afs_data_t* afs_InitData(afs_data_t* data);
afs_data_t* afs_GetData(void);
afs_item_t* afs_GetItems(afs_data_t* data);
int afs_ListTokens(int* cursor, struct ktc_principal* service);
afs_rc_t* afs_SetData(afs_data_t* data);
int afs_DoGetNewToks(afs_data_t* data, char* command, char** environment, char* user);
afs_data_t* afs_PurgeItems(afs_data_t* data);
afs_data_t* afs_PurgeData(afs_data_t* data);
int afs_DoSetPag(void);
void afs_DestroyTkn(void);

// The process authentication group call of the AFS client library.
int setpag(void);

}  // extern "C"

#endif  // MORV_H_MV_AFS_H
