// tokenvault: the tokens of a process gathered into one record, installed
// again, renewed through the user's renewal program, and the process
// authentication group calls.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "h/mv_afs.h"
#include "h/mv_user.h"

extern char** environ;

namespace {

const int kItemSize = static_cast<int>(sizeof(afs_item_t));
static_assert(sizeof(afs_item_t) == 12408, "an item is service, token and client");

// Writes all of 'n' bytes; false when the program is gone or the pipe
// fails. SIGPIPE is held back for this thread meanwhile, so a program that
// went away fails the item instead of ending the caller.
bool writeAll(int fd, const void* p, size_t n) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  const char* c = static_cast<const char*>(p);
  bool ok = true;
  while (n > 0) {
    ssize_t w = write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  if (!ok && errno == EPIPE) {
    timespec none = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &none);  // the pending SIGPIPE of this write
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

// Reads exactly 'n' bytes unless the program ends first.
bool readAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The user the renewal program runs as, looked up before the child is made
// (a lookup after fork in a threaded caller may deadlock).
struct RenewalUser {
  bool found = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

RenewalUser lookUp(const char* user) {
  RenewalUser u;
  struct passwd pw;
  char buf[1024];
  if (user == nullptr || getpwnam_mv(user, &pw, buf, sizeof buf) != 0) return u;
  u.found = true;
  u.uid = pw.pw_uid;
  u.gid = pw.pw_gid;
  int n = 64;
  u.groups.resize(static_cast<size_t>(n));
  if (getgrouplist(user, pw.pw_gid, u.groups.data(), &n) < 0) {
    u.groups.resize(static_cast<size_t>(n));
    getgrouplist(user, pw.pw_gid, u.groups.data(), &n);
  }
  u.groups.resize(static_cast<size_t>(n));
  return u;
}

// The child's side: the pipes on 0 and 1, the user's identity (groups,
// then group, then user), every other descriptor closed, then the program.
[[noreturn]] void runRenewal(int in, int out, const RenewalUser& u, const char* user, char* command,
                             char** envp) {
  dup2(in, 0);
  dup2(out, 1);
  if (!u.found) {
    dprintf(2, "User %s does not exist\n", user != nullptr ? user : "");
    abort();
  }
  if (setreuid(0, 0) != 0) {
    dprintf(2, "Error: setreuid failed for root user.\n");
    abort();
  }
  if (setgroups(u.groups.size(), u.groups.data()) != 0 || setregid(u.gid, u.gid) != 0) {
    dprintf(2, "Error: setregid failed for group ID = %d\n", static_cast<int>(u.gid));
    abort();
  }
  if (setreuid(u.uid, u.uid) != 0) {
    dprintf(2, "Error: setreuid failed for user ID = %d\n", static_cast<int>(u.uid));
    abort();
  }
  for (int fd = 3; fd < 256; ++fd) close(fd);
  char* argv[] = {command, nullptr};
  execvpe(command, argv, envp);
  _exit(1);
}

// One item through the renewal program; true when it was renewed.
bool renew(afs_item_t* item, char* command, char** envp, const RenewalUser& u, const char* user) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
    return false;
  }
  if (pid == 0) runRenewal(to_child[0], from_child[1], u, user, command, envp);
  close(to_child[0]);
  close(from_child[1]);

  afs_item_t* clear = static_cast<afs_item_t*>(malloc(sizeof(afs_item_t)));
  bool ok = clear != nullptr;
  if (ok) {
    memcpy(clear, item, sizeof *clear);
    afs_UnLockToken(&clear->service, &clear->token);
    ok = writeAll(to_child[1], &clear->service, sizeof clear->service) &&
         writeAll(to_child[1], &clear->client, sizeof clear->client) &&
         writeAll(to_child[1], &clear->token, sizeof clear->token);
  }
  close(to_child[1]);
  if (ok) {
    ok = readAll(from_child[0], &clear->service, sizeof clear->service) &&
         readAll(from_child[0], &clear->client, sizeof clear->client) &&
         readAll(from_child[0], &clear->token, sizeof clear->token);
  }
  if (ok) {
    afs_LockToken(&clear->service, &clear->token);
    memcpy(item, clear, sizeof *item);
  }
  if (clear != nullptr) {
    OPENSSL_cleanse(clear, sizeof *clear);
    free(clear);
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(from_child[0]);
  return ok;
}

}  // namespace

extern "C" {

afs_data_t* afs_InitData(afs_data_t* data) {
  if (data == nullptr) return data;
  data->head.version = 1;
  data->head.count = 0;
  data->head.size = kItemSize;
  data->item = nullptr;
  return data;
}

afs_data_t* afs_GetData(void) {
  afs_data_t* data = static_cast<afs_data_t*>(malloc(sizeof(afs_data_t)));
  if (data == nullptr) return nullptr;
  afs_InitData(data);
  afs_GetItems(data);
  return data;
}

int afs_ListTokens(int* cursor, struct ktc_principal* service) {
  if (cursor == nullptr || service == nullptr) return 0;
  return ktc_ListTokens(*cursor, cursor, service) == 0 ? 1 : 0;
}

afs_item_t* afs_GetItems(afs_data_t* data) {
  if (data == nullptr) return nullptr;
  int cursor = 0;
  struct ktc_principal service;
  while (afs_ListTokens(&cursor, &service)) {
    afs_item_t got;
    if (!afs_GetToken(&service, &got.token, &got.client)) continue;
    afs_item_t* grown = static_cast<afs_item_t*>(
        realloc(data->item, static_cast<size_t>(data->head.count + 1) * sizeof(afs_item_t)));
    if (grown == nullptr) {
      OPENSSL_cleanse(&got, sizeof got);
      return nullptr;
    }
    data->item = grown;
    got.service = service;
    memcpy(&data->item[data->head.count], &got, sizeof got);
    ++data->head.count;
    OPENSSL_cleanse(&got, sizeof got);
  }
  return data->item;
}

afs_rc_t* afs_SetData(afs_data_t* data) {
  if (data == nullptr || data->item == nullptr || data->head.count <= 0) return nullptr;
  afs_rc_t* rc = static_cast<afs_rc_t*>(malloc(sizeof(afs_rc_t)));
  if (rc == nullptr) return nullptr;
  rc->count = data->head.count;
  rc->rc_vector = static_cast<int*>(calloc(static_cast<size_t>(rc->count), sizeof(int)));
  if (rc->rc_vector == nullptr) {
    free(rc);
    return nullptr;
  }
  for (int i = 0; i < data->head.count; ++i) {
    afs_item_t* it = &data->item[i];
    rc->rc_vector[i] = afs_SetToken(&it->service, &it->token, &it->client);
  }
  return rc;
}

int afs_DoGetNewToks(afs_data_t* data, char* command, char** environment, char* user) {
  if (data == nullptr || data->item == nullptr || data->head.count <= 0 || command == nullptr) return 0;
  // The program's environment: the caller's, then the given texts (which
  // win over a caller's variable of the same name). The caller's own
  // environment is not changed.
  std::vector<char*> envp;
  std::vector<std::string> names;
  if (environment != nullptr) {
    for (char** e = environment; *e != nullptr; ++e) {
      const char* eq = strchr(*e, '=');
      names.push_back(eq != nullptr ? std::string(*e, static_cast<size_t>(eq - *e + 1)) : std::string(*e));
    }
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& n : names) replaced = replaced || strncmp(*e, n.c_str(), n.size()) == 0;
    if (!replaced) envp.push_back(*e);
  }
  if (environment != nullptr) {
    for (char** e = environment; *e != nullptr; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  RenewalUser u = lookUp(user);
  // The answer says whether every item was renewed: one that failed is
  // not hidden by a later one that worked.
  int all = 1;
  for (int i = 0; i < data->head.count; ++i) {
    if (!renew(&data->item[i], command, envp.data(), u, user)) all = 0;
  }
  return all;
}

afs_data_t* afs_PurgeItems(afs_data_t* data) {
  if (data == nullptr) return nullptr;
  if (data->item != nullptr) {
    OPENSSL_cleanse(data->item, static_cast<size_t>(data->head.count > 0 ? data->head.count : 0) * sizeof(afs_item_t));
    free(data->item);
  }
  data->item = nullptr;
  return nullptr;
}

afs_data_t* afs_PurgeData(afs_data_t* data) {
  if (data == nullptr) return nullptr;
  afs_PurgeItems(data);
  free(data);
  return nullptr;
}

int afs_DoSetPag(void) { return setpag() == 0 ? 1 : 0; }

void afs_DestroyTkn(void) { ktc_ForgetAllTokens(); }

}  // extern "C"
