// The least job command file parser: lines "# @ keyword = value" set a
// keyword of the step being read (job_name a keyword of the job), and each
// "# @ queue" ends a step. Other lines (the job's script, comments) are not
// the parser's. Used by the user file proxy, which parses a submitted file
// with the submitting user's identity.
#ifndef MORV_LIB_JOB_JOB_PARSE_H
#define MORV_LIB_JOB_JOB_PARSE_H

#include "lib/util/mvstring.h"

class Job;
class MvConfig;

// Results of mvparseM besides 0 (success).
enum MvParseResult {
  MV_PARSE_OPEN = 1,        // the file cannot be read
  MV_PARSE_SYNTAX = 2,      // a "# @" line that is neither a keyword nor queue
  MV_PARSE_NO_STEP = 3,     // no "# @ queue" line
  MV_PARSE_TOO_LONG = 4,    // a line, keyword or value over its bound
  MV_PARSE_TOO_MANY = 5,    // more steps than MV_MAX_JOB_STEPS
};

// Longest line, keyword and value that the parser takes.
enum { MV_PARSE_MAX_LINE = 65536, MV_PARSE_MAX_KEYWORD = 1023 };

// Parses 'file' into a new job (in '*job', referenced once for the caller,
// who releases it with rel_ref) named "<schedd_host>.<job_number>", whose
// steps are "<job id>.<n>" from 0, owned by the calling process's user.
// The three void* and 'version', 'flags' keep the callers' form; 'remote'
// says the submission came from another host. 0 on success, else an
// MvParseResult with the reason in '*error' (when given) and no job.
int mvparseM(const char* file, Job** job, void*, void*, int version, void*, int job_number, const char* schedd_host,
             MvConfig* config, string* error, int flags, const char* submit_dir, const char* executable, int remote);

// Verifies a parsed job: at least one step and no step with an empty name
// among two or more steps with the same name. 0 when it is sound.
int mvparseV(Job* job, MvConfig* config, string* error, int flags);

#endif  // MORV_LIB_JOB_JOB_PARSE_H
