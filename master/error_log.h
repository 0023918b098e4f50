// The operating system's error log of the master: one entry per start-up
// or configuration error, daemon start and daemon death, each with the
// identifier of its kind. On Linux the entries go to the system log.
#ifndef MORV_MASTER_ERROR_LOG_H
#define MORV_MASTER_ERROR_LOG_H

// Identifiers of the entry kinds.
extern const char* const kErrorLogConfig;  // configuration and start-up errors
extern const char* const kErrorLogStart;   // start notes
extern const char* const kErrorLogDeath;   // a child daemon's death

// Writes one entry; never fails the caller.
void masterErrorLog(const char* identifier, const char* text);

#endif  // MORV_MASTER_ERROR_LOG_H
