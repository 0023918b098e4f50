// Re-entrant user lookups of the platform library.
#ifndef MORV_H_MV_USER_H
#define MORV_H_MV_USER_H

#include <pwd.h>
#include <stddef.h>

// Fills 'pw' for 'name', its texts kept in 'buf' of 'size' bytes. 0 when
// the user exists; non-zero when it does not or the lookup failed.
int getpwnam_mv(const char* name, struct passwd* pw, char* buf, size_t size);

#endif  // MORV_H_MV_USER_H
