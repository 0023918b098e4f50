// A stand-in for a configuration host's master, serving the configuration
// service on a loopback port: RawCfgCmd (79) answers with the raw buffers
// of a file written by "Morv_configurator -r" (or with the ack and count
// the test asks for), DeregisterHostCmd (224) is only recorded. Every
// request is logged, one line each ("RawCfgCmd 127.0.0.1", "register
// 127.0.0.1", "DeregisterHostCmd 127.0.0.1"), to the log file.
//
// Morv_standin_config_master PORTFILE LOG RAWFILE [ACK [COUNT]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/config/config_buffers.h"
#include "lib/fwork/all_commands.h"
#include "lib/sdo/mv_stream.h"

namespace {

void logLine(const char* path, const std::string& line) {
  FILE* f = fopen(path, "a");
  if (f == nullptr) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s portfile log rawfile [ack [count]]\n", argv[0]);
    return 2;
  }
  const char* log = argv[2];
  int ack = argc > 4 ? atoi(argv[4]) : 0;
  std::vector<datum> buffers;
  int fd = open(argv[3], O_RDONLY);
  if (fd >= 0) {
    MvStream in(fd, NetRecordStream::FileStream);
    readRawConfigBuffers(in, &buffers);
    close(fd);
  }
  int count = argc > 5 ? atoi(argv[5]) : int(buffers.size());

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 1;
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* pf = fopen(tmp.c_str(), "w");
  if (pf == nullptr) return 1;
  fprintf(pf, "%d\n", ntohs(a.sin_port));
  fclose(pf);
  rename(tmp.c_str(), argv[1]);

  for (;;) {
    sockaddr_in peer = {};
    socklen_t plen = sizeof peer;
    int c = accept4(s, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (c < 0) continue;
    char who[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, who, sizeof who);
    struct timeval tv = {10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    MvStream st(c, NetRecordStream::SocketStream);
    for (bool first = true;; first = false) {
      st.decode();
      if (!first && !st.skiprecord()) break;
      // The request header: the word and the sender's version.
      unsigned word = 0;
      int version = -1;
      if (!st.route(word) || !st.route(version) || (word & 0xFFFFFF) == 0) break;
      int number = int(word & 0xFFFFFF);
      if (number == DeregisterHostCmd) {
        logLine(log, std::string("DeregisterHostCmd ") + who);
        continue;
      }
      if (number != RawCfgCmd) break;
      logLine(log, std::string("RawCfgCmd ") + who);
      st.encode();
      int a2 = ack, n = count;
      int ok = st.route(a2);
      if (ok && ack == 0) {
        ok = st.route(n);
        for (int i = 0; ok && i < n && size_t(i) < buffers.size(); ++i) ok = st.route(buffers[size_t(i)]);
      }
      if (!ok || !st.endofrecord(TRUE)) break;
      if (ok) logLine(log, std::string("register ") + who);
    }
    close(c);
  }
}
