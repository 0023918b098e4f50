// The command line of the job queue command: what the two passes over the
// arguments collect, and the checks between the options. The passes print
// their messages themselves and return the exit status the command ends
// with (or CONTINUE), so that main alone ends the process.
#ifndef MORV_COMMANDS_MVRQUEUE_OPTIONS_H
#define MORV_COMMANDS_MVRQUEUE_OPTIONS_H

#include "commands/cmdutil.h"
#include "commands/mvrqueue/mvrqueue.h"

namespace mvrqueue {

enum { CONTINUE = -1 };

struct CommandLine {
  // One flag per option, set when the option has been taken.
  int l_option = 0, r_option = 0, f_option = 0, h_option = 0, u_option = 0, w_option = 0, m_option = 0,
      S_option = 0, joblist_exists = 0;
  int major_option = 0;
  int minor_option = 0;
  int summary_kind = 0;  // the -S kind of the first pass
  char** userlist = nullptr;
  int userlist_len = 0;
  char** hostlist = nullptr;
  int hostlist_len = 0;
  PROC_ID* proclist = nullptr;
  int proclist_len = 0;
  char** joblist = nullptr;
  int joblist_len = 0;
  char** steplist = nullptr;
  int steplist_len = 0;
  int formatlist[MAX_FORMAT_CODES] = {0};
  int formatlist_len = 0;

  CommandLine() = default;
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  ~CommandLine();
};

// -?, -H, -v and -S. CONTINUE, or the exit status after -?, -H, -v (0) or
// a bad -S value (0, after 2512-417).
int FirstPass(int argc, char** argv, CommandLine* cl);
// The other options with their conflicts. CONTINUE or 1.
int SecondPass(int argc, char** argv, CommandLine* cl);
// The checks after the second pass (display mode, host and job lists with
// -w). CONTINUE or 1.
int CheckSelection(CommandLine* cl);

// Splits the words of a -h list: the host names come first; the host list
// ends at the first word that reads as a job or step identifier of the
// form host.job or host.job.step (a host part that is not a number), and
// that word and every later one form a job list. Returns the index of the
// first job-list word, or the word count when there is none.
int HostListEnd(char** words);

}  // namespace mvrqueue

#endif  // MORV_COMMANDS_MVRQUEUE_OPTIONS_H
