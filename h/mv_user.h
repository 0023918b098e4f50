// Re-entrant user lookups of the platform library.
#ifndef MORV_H_MV_USER_H
#define MORV_H_MV_USER_H

#include <pwd.h>
#include <stddef.h>

// Fills 'pw' for 'name', its texts kept in 'buf' of 'size' bytes. 0 when
// the user exists; non-zero when it does not or the lookup failed.
int getpwnam_mv(const char* name, struct passwd* pw, char* buf, size_t size);

// Becomes the user 'pw' describes and replaces the process with 'argv'
// (argv[0] an absolute path, or a name looked up through the PATH of
// 'envp'), with 'envp' as its environment (null: the current one). A
// process run by root first takes the user's supplementary groups, then its
// group, then its user, and checks that it can no longer regain root; a
// process not run by root must already be that user. 'flags' is kept for
// the callers' form and not used. Returns only on failure: -1 with errno.
int mvsetpenv(const char* user, const struct passwd* pw, int flags, char** envp, char** argv);

#endif  // MORV_H_MV_USER_H
