// Ports for the daemons that tests start. A port the kernel hands out for
// a bind to port 0 comes from its range for outgoing connections, so any
// connection a test on the machine opens may take it between the probe and
// the daemon's own bind; these come from just below that range instead.
// Header-only.
#ifndef MORV_TESTING_FREE_PORT_H
#define MORV_TESTING_FREE_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

// The lowest port of the kernel's range for outgoing connections.
inline int outgoingPortsFrom() {
  int low = 32768, high = 60999;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    fclose(f);
  }
  return low;
}

// Whether a socket of 'type' can bind 'port' on 'address' now.
inline bool portBindable(const char* address, int port, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A port free for TCP on 'address' (and for UDP too with 'udp'), 0 when
// none is found. Each process starts at a place of its own in the range,
// so that tests running at once seldom probe the same ports.
inline int freePortOn(const char* address, bool udp) {
  const int low = outgoingPortsFrom();
  // Below a range that starts low, the ports above the privileged ones.
  const int from = low - 12000 >= 1024 ? low - 12000 : 1024;
  const int span = low - from;
  if (span < 64) return 0;
  static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 389u};
  for (int tries = 0; tries < 500; ++tries) {
    int port = from + static_cast<int>(next.fetch_add(1) % span);
    if (portBindable(address, port, SOCK_STREAM) && (!udp || portBindable(address, port, SOCK_DGRAM))) return port;
  }
  return 0;
}

#endif  // MORV_TESTING_FREE_PORT_H
