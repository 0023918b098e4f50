// A small daemon built on the process framework, for tests of the framework
// itself: it fills a command table, listens on a loopback TCP port, answers
// a few transactions and queues outbound ones to a stand-in peer.
//
// Arguments: -p port (0 for an ephemeral one), -o file (the port in use is
// written there once the listener is open), -l log file, -t port of the
// stand-in peer on 127.0.0.1 for outbound transactions, -r first retry
// delay in ms.
//
// Transactions: 75 "Ping" (int v -> v + 1), 44 "GiveStatus" (the six
// counters of the asking peer), 43 "GiveStatusLines" (always filtered),
// 38 "Prio" (a text and an int; answers the int), 71 "Control" (int n, int
// limited: queues n outbound pings 1..n to the stand-in, answers n; with
// limited set they are tried at most three times).
// Peers: 127.0.0.1 is the local machine, 127.0.0.2 is "peer2"; any other
// address is refused.
#ifndef MORV_TESTING_TEST_DAEMON_H
#define MORV_TESTING_TEST_DAEMON_H

#include <condition_variable>
#include <mutex>

#include "lib/fwork/net_process.h"
#include "lib/util/mvstring.h"

class InetListenInfo;
class Machine;

class TestDaemon : public MvNetProcess {
 public:
  TestDaemon();
  ~TestDaemon() override;

  static TestDaemon* theTestDaemon;

  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  void startThreads() override;
  void handleOpenReturn(int rc) override;
  const char* myName() override { return "TestDaemon"; }
  unsigned transactionOrigin() override { return MV_XactResd; }
  void handleSigint() override;
  void handleSigterm() override;
  void handleSigquit() override;
  void handleSighup() override;
  void handleSigusr2() override;

  // Queues 'n' outbound pings (values 1..n) to the stand-in.
  int queuePings(int n, bool limited);

 private:
  void fillCommandTable();

  int port = 0;
  int standInPort = 0;
  int retryMs = 1000;
  string portFile;
  string logFile;
  InetListenInfo* listener = nullptr;
  Machine* self = nullptr;
  Machine* peer2 = nullptr;
  Machine* standIn = nullptr;

  std::mutex openLock;  // guards opened
  std::condition_variable openDone;
  int opened = -1;  // -1 until the listener reported, then its result
};

#endif  // MORV_TESTING_TEST_DAEMON_H
