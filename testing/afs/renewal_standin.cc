// A stand-in token renewal program: reads service, client and token in the
// clear on standard input and writes them back renewed, as RENEW_MODE says:
//   ok     the token's endTime moves on by 3600 and its first ticket byte
//          is incremented (the default);
//   short  only the service and client are written back;
//   env    like ok, and the client's name becomes $RENEW_NOTE.
// RENEW_OK_ITEMS=n makes only the first n runs succeed (the rest answer
// short), counted in the file $RENEW_COUNTER. Each run appends its real and
// effective user and group ids to $RENEW_IDS.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "h/mv_afs.h"

namespace {

bool readAll(void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(0, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void writeAll(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = write(1, c, n);
    if (w <= 0) return;
    c += w;
    n -= static_cast<size_t>(w);
  }
}

int runNumber() {
  const char* path = getenv("RENEW_COUNTER");
  if (path == nullptr) return 1;
  int n = 0;
  FILE* f = fopen(path, "r");
  if (f != nullptr) {
    if (fscanf(f, "%d", &n) != 1) n = 0;
    fclose(f);
  }
  f = fopen(path, "w");
  if (f != nullptr) {
    fprintf(f, "%d\n", n + 1);
    fclose(f);
  }
  return n + 1;
}

}  // namespace

int main() {
  struct ktc_principal service, client;
  struct ktc_token token;
  if (!readAll(&service, sizeof service) || !readAll(&client, sizeof client) || !readAll(&token, sizeof token)) {
    return 2;
  }
  if (const char* ids = getenv("RENEW_IDS")) {
    FILE* f = fopen(ids, "a");
    if (f != nullptr) {
      fprintf(f, "%d %d %d %d\n", static_cast<int>(getuid()), static_cast<int>(geteuid()),
              static_cast<int>(getgid()), static_cast<int>(getegid()));
      fclose(f);
    }
  }
  const char* mode = getenv("RENEW_MODE");
  std::string m = mode != nullptr ? mode : "ok";
  const char* ok_items = getenv("RENEW_OK_ITEMS");
  if (ok_items != nullptr && runNumber() > atoi(ok_items)) m = "short";
  if (m == "env") {
    const char* note = getenv("RENEW_NOTE");
    memset(client.name, 0, sizeof client.name);
    strncpy(client.name, note != nullptr ? note : "(none)", sizeof client.name - 1);
  }
  writeAll(&service, sizeof service);
  writeAll(&client, sizeof client);
  if (m == "short") return 0;
  token.endTime += 3600;
  token.ticket[0] = static_cast<char>(token.ticket[0] + 1);
  writeAll(&token, sizeof token);
  return 0;
}
