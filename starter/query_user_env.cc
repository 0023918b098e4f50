/*
 * Fetches a running step's user name and environment from its starter and builds the shell command
 * line for a command. fetch_user_env checks the step identifier, queues one transaction on the
 * step's socket and waits. Meanwhile do_command decodes the reply straight into the caller's
 * variables, and reInit decides after a failure whether to try again.
 */
#include "starter/query_user_env.h"

#include <pwd.h>
#include <string.h>

#include <cstdlib>

#include "h/mv_user.h"
#include "lib/api/common/api_process.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_config.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/machine_queue.h"
#include "lib/sdo/mv_stream.h"
#include "lib/sdo/string_array.h"
#include "lib/util/dprintf.h"
#include "lib/api/common/mv_error.h"

namespace {
// Long enough for the three retries (1, 2 and 4 seconds apart) and their
// connection attempts.
const int kFetchWaitMs = 60000;
}  // namespace

// Both references are kept for the reply, so the caller's variables must outlive the transaction.
QueryUserEnvOutboundTransaction::QueryUserEnvOutboundTransaction(char**& env, string& user, int retry_max)
    : OutboundTransAction(QueryUserEnvCmd, SockStream), retryMax(retry_max), envp(env), uname(user) {
  origin(MV_XactCommand);
  destination(MV_XactStarter);
}

void QueryUserEnvOutboundTransaction::do_command() {
  streamStatus = 0;
  // The request has no body: ending the record completes it before the stream turns to decoding.
  if (stream == nullptr || !stream->endofrecord(TRUE)) return;
  stream->decode();
  if (!stream->route(uname)) return;
  char** entries = nullptr;
  int count = 0;
  // The queue finishes the reply record after a transaction that read one.
  if (!xdr_stringarray(*stream, &entries, &count)) return;
  // The entries are not logged: an environment may hold secrets.
  dprintfx(D_ALWAYS, "%s: %d environment entries received.\n", __PRETTY_FUNCTION__, count);
  // Replaced only after a full decode, so a broken reply leaves envp as it was; uname may already
  // have changed.
  free_stringarray(envp);
  envp = entries;
  streamStatus = 1;
}

ReInitRC_t QueryUserEnvOutboundTransaction::reInit(int) {
  ++retryCount;
  dprintfx(D_ALWAYS, "%s: Tranaction failed %d times. ", __PRETTY_FUNCTION__, retryCount);
  // With retryMax 3, failures 1 to 3 return RETRY and the fourth DEQUEUE, four attempts in all.
  if (retryCount <= retryMax) {
    dprintfx(D_ALWAYS, "%s Retrying.\n", __PRETTY_FUNCTION__);
    return RETRY;
  }
  dprintfx(D_ALWAYS, "%s Giving up.\n", __PRETTY_FUNCTION__);
  return DEQUEUE;
}

bool validStepId(const char* step) {
  return step != nullptr && step[0] != '\0' && strchr(step, '/') == nullptr && strstr(step, "..") == nullptr;
}

std::string starterSocketPath(const std::string& comm, const char* step) {
  return comm + "/." + step + "_child_sun";
}

char** fetch_user_env(const char* step, string& user) {
  if (!validStepId(step)) {
    dprintfx(D_ALWAYS, "%s: The step identifier \"%s\" cannot name a starter socket.\n", dprintf_command(),
             step != nullptr ? step : "");
    return nullptr;
  }
  ApiProcess* process = nullptr;
  try {
    process = ApiProcess::create(1);
  } catch (MvError* e) {
    string text;
    e->explain(text);
    dprintfx(D_ALWAYS, "%s", text.c_str());
    // The error is thrown as a pointer, so the handler must delete it.
    delete e;
    return nullptr;
  }
  string comm = MvConfig::this_cluster != nullptr ? MvConfig::this_cluster->get_comm_directory() : string("");
  std::string path = starterSocketPath(comm.c_str(), step);
  char** env = nullptr;
  MachineStreamQueue* queue = new MachineStreamQueue(string(path.c_str()));
  // Counted references hold the queue and the transaction through the wait; they are given back,
  // not deleted, afterwards.
  queue->get_ref("fetch_user_env");
  QueryUserEnvOutboundTransaction* tx = new QueryUserEnvOutboundTransaction(env, user);
  tx->get_ref("fetch_user_env");
  queue->enqueue(tx, process->getLocalMachine());
  queue->waitDrained(kFetchWaitMs);
  tx->rel_ref("fetch_user_env");
  queue->rel_ref("fetch_user_env");
  return env;
}

std::string get_user_shell(const char* user) {
  dprintfx(D_ALWAYS, "User name is %s.\n", user);
  struct passwd pw;
  char buf[1024];
  if (getpwnam_mv(user, &pw, buf, sizeof buf) == 0 && pw.pw_shell != nullptr && pw.pw_shell[0] != '\0') {
    return pw.pw_shell;
  }
  return "/bin/sh";
}

std::vector<std::string> shellArguments(const std::string& shell, const std::string& command) {
  // exec lets the program take the shell's place: "/usr/bin/id -u " becomes "exec /usr/bin/id -u
  // ", while "date " stays as it is.
  std::string c = !command.empty() && command[0] == '/' ? "exec " + command : command;
  if (c.empty()) return {shell};
  return {shell, "-c", c};
}
