// Helpers of the master's start-up report that need no master.
#ifndef MORV_MASTER_STARTUP_REPORT_H
#define MORV_MASTER_STARTUP_REPORT_H

#include <string>
#include <vector>

// Reads the first line (up to 8192 bytes, without its newline) of both
// version files. 1 when both could be read, neither is empty and they
// differ (the lines are left in 'scheduler' and 'resmgr'); 0 otherwise (a
// missing or empty file skips the comparison).
int versionFilesDiffer(const char* scheduler_file, const char* resmgr_file, std::string* scheduler,
                       std::string* resmgr);

// Whether the TCP port 'port' of 'address' (numeric IPv4; empty: every
// address) is taken: binding it fails with EADDRINUSE. Port 0 is never
// taken.
bool portInUse(const std::string& address, int port);

// Runs 'program' with the single argument "-v" (argument vector, no
// shell) and waits for it; its output goes to this process's standard
// output. The exit status, or -1 when it could not be run.
int runVersionOf(const std::string& program);

// The programs of the -V listing in the BIN directory and of the -E
// listing in the resource manager package's directory, in their order.
const std::vector<const char*>& schedulerCommands();
const std::vector<const char*>& resmgrCommands();

#endif  // MORV_MASTER_STARTUP_REPORT_H
