/*
 * Sends each entry to syslog as an error of the daemon facility, logging null text as empty.
 */
#include "master/error_log.h"

#include <syslog.h>

const char* const kErrorLogConfig = "7E329831";
const char* const kErrorLogStart = "AF2764D6";
const char* const kErrorLogDeath = "FDD5FA3A";

void masterErrorLog(const char* identifier, const char* text) {
  syslog(LOG_DAEMON | LOG_ERR, "Morv_master[%s]: %s", identifier, text != nullptr ? text : "");
}
