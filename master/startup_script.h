// The product user's start-up script (".mvrc" in that user's home), run
// by the master at each parameter step with the user's own identity, never
// as root.
#ifndef MORV_MASTER_STARTUP_SCRIPT_H
#define MORV_MASTER_STARTUP_SCRIPT_H

#include <sys/types.h>

#include <string>

// Runs the file 'path' as the user 'uid' with group 'gid' and the
// supplementary groups 'groups' (set in the child, groups first, then the
// group, then the user) and waits for it. The file is executed by its path
// with no arguments, standard input from /dev/null; a file without an
// interpreter line is read by /bin/sh, as a shell would run it. Its path is
// never parsed as a command line. Returns the wait status, or -1 when no
// child could be made. A child that cannot take the identity runs nothing
// and ends with 127.
int runStartupScript(const std::string& path, uid_t uid, gid_t gid, const gid_t* groups, int ngroups);

#endif  // MORV_MASTER_STARTUP_SCRIPT_H
