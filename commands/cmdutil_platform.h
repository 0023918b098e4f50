// The platform calls that the command-line support leans on: the program
// name of the messages, the text check of one argument, the identifier
// parser, host-name completion and the reentrant tokenizer. Their bodies
// live in cmdutil_platform.cc until the framework library provides them.
#ifndef MORV_COMMANDS_CMDUTIL_PLATFORM_H
#define MORV_COMMANDS_CMDUTIL_PLATFORM_H

#include "commands/cmdutil.h"

class string;

// The program name every message of a command begins with ("mvrstatus",
// "mvrq"); the command sets it before it prints anything. While it is null
// the messages use dprintf_command().
extern const char* MyName;
// MyName, or dprintf_command() while MyName is null.
const char* cmdutil_program_name();

// 0 when every byte of 'text' is in the ASCII character set (below 0x80);
// 1 otherwise. Null text passes. Prints nothing; 'caller_name' is the
// program on whose behalf the check runs.
int nls_verify_string(const char* caller_name, const char* text);

// The system library's strtok_r.
char* strtok_rx(char* s, const char* delim, char** save_ptr);

// Parses the text form of a job or job-step identifier:
//   host.job.step   a step of the job 'job' of the schedd on 'host'
//   host.job        the whole job (proc -1)
//   job.step, job   the same without a host (from_host stays null)
// 'job' and 'step' are decimal digits only, within int; a job number is 1 or
// more, a step number 0 or more. The host is everything before the job
// number: it must not be empty, begin with "-" or ".", end with ".", hold
// ".." or any character at or below a blank, or an at-sign. A host whose
// last label is all digits is read as part of the numbers, as above.
// Returns a heap record (malloc) with a heap from_host; the caller frees
// both. Null when 'text' is no identifier or memory runs out.
PROC_ID* ConvertToProcId(const char* text);

// Host-name normalisation of the command lines: a name without a "." gets
// the local host's domain appended ("node1" becomes "node1.cl.net" on a host
// of the domain "cl.net"); a name with a "." is left as it is, and so is
// every name while the local domain is unknown.
void adjustHostName(string& name);
// The rule of adjustHostName with the domain given ('domain' null or empty:
// no change).
void completeHostName(string& name, const char* domain);
// The local host's domain as adjustHostName uses it (empty when unknown):
// the part after the first "." of the host name, or of its canonical name
// when the host name has no ".". Looked up once per process.
const char* localDomain();

#endif  // MORV_COMMANDS_CMDUTIL_PLATFORM_H
