// Prints the node's configuration as a program reads it (readNodeConfig):
// where it came from, then each stanza of the kinds asked for (all when
// none is named). Used by the configurator's integration tests as the
// second program that reads the segment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/config/mv_config_stats.h"
#include "lib/fwork/all_commands.h"
#include "lib/sdo/mv_stream.h"
#include "lib/config/node_config.h"

int main(int argc, char** argv) {
  if (argc > 2 && strcmp(argv[1], "--foreign") == 0) {
    // Another application's segment at a key (decimal), with bytes of its own.
    int id = shmget(key_t(strtol(argv[2], nullptr, 10)), 8192, IPC_CREAT | 0600);
    if (id < 0) return 1;
    char* p = static_cast<char*>(shmat(id, nullptr, 0));
    if (p == reinterpret_cast<char*>(-1)) return 1;
    memset(p, 'z', 8192);
    shmdt(p);
    return 0;
  }
  if (argc > 3 && strcmp(argv[1], "--hosts") == 0) {
    // Asks the resource manager at a loopback address and port for the registered hosts
    // (QueryRegisteredHostsCmd) and prints the answer, one name a line.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &a.sin_addr) != 1) return 2;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    MvStream s(fd, NetRecordStream::SocketStream);
    s.setOwnsFd(1);
    unsigned word = makeRouteFlag(MV_XactCommand, MV_XactResd, QueryRegisteredHostsCmd);
    int version = MV_PROTOCOL_VERSION;
    s.encode();
    if (!s.route(word) || !s.route(version) || !s.endofrecord(TRUE)) return 1;
    s.decode();
    int n = 0;
    if (!s.route(n)) return 1;
    printf("count %d\n", n);
    for (int i = 0; i < n; ++i) {
      string h;
      if (!s.route(h)) return 1;
      printf("%s\n", h.c_str());
    }
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "--stats") == 0) {
    // What the node's segment says it was loaded from, and by whom.
    MasterConfigData master;
    std::vector<string> errors;
    readNodeConfig(&master, &errors);
    MvConfigStats stats;
    string why;
    if (readConfigFromShm(master, &why, &stats) == nullptr) {
      fprintf(stderr, "no segment: %s\n", why.c_str());
      return 1;
    }
    printf("loaded_by %lld files %d\n", (long long)stats.loader_pid, int(stats.files.size()));
    return 0;
  }
  MasterConfigData master;
  std::vector<string> errors;
  int origin = 0;
  std::unique_ptr<ConfigData> cfg = readNodeConfig(&master, &errors, &origin);
  if (cfg == nullptr) {
    for (const string& e : errors) fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  printf("origin %s\n", origin == CONFIG_FROM_SEGMENT ? "segment" : "files");
  for (int k = 0; k < CFG_KIND_COUNT; ++k) {
    const char* kind = configKindName(ConfigStanzaKind(k));
    int wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted |= strcmp(argv[i], kind) == 0;
    if (!wanted) continue;
    for (const ConfigStanza* st : cfg->stanzas(ConfigStanzaKind(k))) {
      printf("%s %s", kind, st->name().c_str());
      for (int i = 0; i < st->count(); ++i) printf(" %s=%s", st->at(i).keyword()->name, st->at(i).text().c_str());
      // A machine's change marks, as item numbers.
      for (size_t i = 0; i < st->changeMarks().size(); ++i)
        printf("%s%d", i == 0 ? " marks=" : ",", st->changeMarks()[i]);
      printf("\n");
    }
  }
  return 0;
}
