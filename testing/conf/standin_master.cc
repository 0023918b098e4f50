// A stand-in for the node's master daemon, named Morv_master so that the
// configurator's master lookup finds it. It records the control signals it
// receives, one name a line, in the file given as its first argument
// ("HUP", "INT", "TERM") and ends on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t last = 0;
void onSignal(int sig) { last = sig; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: Morv_master signal-file\n");
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  FILE* ready = fopen(argv[1], "a");
  if (ready == nullptr) return 1;
  fprintf(ready, "READY\n");
  fclose(ready);
  for (;;) {
    pause();
    int sig = last;
    last = 0;
    const char* name = sig == SIGHUP ? "HUP" : sig == SIGINT ? "INT" : sig == SIGTERM ? "TERM" : nullptr;
    if (name == nullptr) continue;
    FILE* f = fopen(argv[1], "a");
    if (f != nullptr) {
      fprintf(f, "%s\n", name);
      fclose(f);
    }
    if (sig == SIGTERM) return 0;
  }
}
