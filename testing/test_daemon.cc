/*
 * Runs a small network daemon for tests: it reads its options, sets up logging and the known
 * machines, and opens a loopback listener. Startup relies on options being parsed before config
 * uses them, and on the machines existing before the listener accepts connections. The listener's
 * result arrives through handleOpenReturn, which wakes startThreads by way of a mutex-guarded
 * value. Only then is the port file written, so its appearance tells a test that the daemon can be
 * reached.
 */
#include "testing/test_daemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/fwork/command_table.h"
#include "lib/fwork/listen_info.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/machine_queue.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

TestDaemon* TestDaemon::theTestDaemon = nullptr;

TestDaemon::TestDaemon() { theTestDaemon = this; }

TestDaemon::~TestDaemon() {
  delete listener;
  delete self;
  delete peer2;
  delete standIn;
  // Cleared only if it still points here, so destroying one instance leaves a later one
  // registered.
  if (theTestDaemon == this) theTestDaemon = nullptr;
}

int TestDaemon::initialize(int argc, char** argv) {
  int rc = MvNetProcess::initialize(argc, argv);
  if (rc != 0) return rc;
  int c;
  // Restarts getopt at the first argument, whatever an earlier scan left behind.
  optind = 1;
  while ((c = getopt(argc, argv, "p:o:l:t:r:")) != -1) {
    switch (c) {
      case 'p': port = atoi(optarg); break;
      case 'o': portFile = optarg; break;
      case 'l': logFile = optarg; break;
      case 't': standInPort = atoi(optarg); break;
      case 'r': retryMs = atoi(optarg); break;
      default: return 2;
    }
  }
  fillCommandTable();
  return 0;
}

int TestDaemon::config() {
  DebugFlags_t flags = D_ALWAYS | D_COMMAND_FILTER | D_DAEMON | D_TRANSACTION;
  if (logFile.length() > 0) {
    Printer* p = new Printer(logFile.c_str(), 0, false, flags);
    Printer::setDefPrinter(p);
  } else {
    Printer::setDefPrinter(new Printer(nullptr, flags));
  }
  self = new Machine("localhost", "127.0.0.1");
  peer2 = new Machine("peer2", "127.0.0.2");
  setLocalMachine(self);
  registerPeer(peer2);
  // With -r 10 the two delays are 10 and 80 ms.
  MachineQueue::setRetryDelay(retryMs, retryMs * 8);
  if (standInPort > 0) {
    standIn = new Machine("standin", "127.0.0.1");
    setQueueDestination(RESD_QUEUE, standIn, AfInet, standInPort);
  }
  dprintfx(D_ALWAYS, "TestDaemon: configured, port %d.\n", port);
  return 0;
}

void TestDaemon::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGHUP);
  registerSignal(SIGTERM);
  registerSignal(SIGQUIT);
  registerSignal(SIGUSR2);
}

void TestDaemon::startThreads() {
  listener = new InetListenInfo(SockStream, AfInet);
  listener->setService(port, "test_daemon");
  listener->setBindAddress("127.0.0.1");
  if (startStreamConnectionThread(listener) != 0) {
    dprintfx(D_ALWAYS, "TestDaemon: cannot start the listener thread; stopping.\n");
    exit(1);
    return;
  }
  int rc;
  {
    std::unique_lock<std::mutex> hold(openLock);
    // The predicate covers a result reported before this wait begins as well as spurious wakeups.
    openDone.wait(hold, [&] { return opened != -1; });
    rc = opened;
  }
  if (rc != 0) return;
  if (portFile.length() > 0) {
    // Written aside and renamed, so a test polling the file never reads a half-written port.
    string tmp = portFile + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f != nullptr) {
      fprintf(f, "%d\n", listener->boundPort());
      fclose(f);
      rename(tmp.c_str(), portFile.c_str());
    }
  }
  dprintfx(D_ALWAYS, "TestDaemon: started on port %d.\n", listener->boundPort());
}

void TestDaemon::handleOpenReturn(int rc) {
  // Failure ends the process with status 1, so the waiter in startThreads is released only by
  // success.
  if (rc != 0) {
    dprintfx(D_ALWAYS, "TestDaemon: the listener could not be opened; stopping.\n");
    exit(1);
  }
  std::lock_guard<std::mutex> hold(openLock);
  opened = rc;
  openDone.notify_all();
}

void TestDaemon::handleSigint() {
  dprintfx(D_ALWAYS, "Killed by SIGINT\n");
  shutdown();
}

void TestDaemon::handleSigterm() {
  dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
  shutdown();
}

void TestDaemon::handleSigquit() {
  dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
  shutdown();
}

void TestDaemon::handleSighup() { dprintfx(D_ALWAYS, "TestDaemon: Got SIGHUP.\n"); }

// Logs its own line, then still runs the framework's handling.
void TestDaemon::handleSigusr2() {
  dprintfx(D_ALWAYS, "TestDaemon: Got SIGUSR2.\n");
  MvNetProcess::handleSigusr2();
}
