// mvrunproxy's side of QueryUserEnvCmd (242): asks the starter of a running
// job step, over the step's Unix-domain socket in the communication
// directory, for the step's user name and environment.
#ifndef MORV_STARTER_QUERY_USER_ENV_H
#define MORV_STARTER_QUERY_USER_ENV_H

#include <string>
#include <vector>

#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"

class QueryUserEnvOutboundTransaction : public OutboundTransAction {
 public:
  // The reply goes into 'env' (a null-terminated array whose texts the
  // caller keeps; null until a reply was decoded) and 'user'.
  QueryUserEnvOutboundTransaction(char**& env, string& user, int retry_max = 3);
  ~QueryUserEnvOutboundTransaction() override = default;
  void do_command() override;
  ReInitRC_t reInit(int attempts) override;

  int retryCount = 0;
  int retryMax;

 private:
  char**& envp;
  string& uname;
};

// Whether 'step' may become part of a socket path: not empty, no "/" and
// no "..".
bool validStepId(const char* step);
// The starter's socket of the step: "<comm>/.<step>_child_sun".
std::string starterSocketPath(const std::string& comm, const char* step);

// Fetches the environment of 'step' (null when no attempt worked, or the
// step identifier cannot be used) and the user name into 'user'. The
// retries are the transaction's; the call returns when they are done.
char** fetch_user_env(const char* step, string& user);

// The user's login shell, "/bin/sh" when the user has none or is unknown.
std::string get_user_shell(const char* user);
// The shell's argument vector for 'command': shell, "-c", the command
// ("exec " before a command that begins with "/"), or the shell alone for
// an empty command.
std::vector<std::string> shellArguments(const std::string& shell, const std::string& command);

#endif  // MORV_STARTER_QUERY_USER_ENV_H
