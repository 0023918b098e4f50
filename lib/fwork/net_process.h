// The process object of every daemon and command. A program's main creates
// one object of its class and calls main(argc, argv), which runs the hooks
// initialize, config, set_sigs and startThreads in that order and returns
// the exit status when the process is stopped (shutdown or exit). Hooks have
// defaults; a program overrides what it needs.
//
// Inbound work: each listener (TCP, UDP or Unix-domain) has its own thread.
// A stream listener's thread is the first of a pool of connection workers
// (connectionWorkers may serve at once, one more keeps the loop; started as
// they are needed) that all wait in the listener's event loop (epoll) and
// act on what wakes them, with no hand-off between threads: the one woken
// for the listening socket accepts, checks the peer against the peer table
// (an unknown host is refused before anything is read) and serves the new
// connection itself when its request is already there, else leaves it
// idle in the loop; the one woken for an idle connection whose bytes have
// arrived serves it. A worker serves the requests that are there, each
// under a deadline for the whole request (requestDeadline), then gives the
// connection back to the loop. Open connections are bounded in total
// (maxConnections) and per peer address, or per local user on a Unix socket
// (maxConnectionsPerPeer); a connection over a bound is closed at once with
// a log line. Each request's header gives the transaction number, whose
// command table slot runs the driver. A datagram listener serves its
// datagrams itself. Outbound work goes through machine queues
// (machine_queue.h).
//
// Thread-safety: hooks run on the main thread, the signal thread, the
// listener threads and the connection workers, as their comments say; the
// connections of one listener are served concurrently; the peer table and the
// destination queues are guarded by the process's own locks.
#ifndef MORV_LIB_FWORK_NET_PROCESS_H
#define MORV_LIB_FWORK_NET_PROCESS_H

#include <sys/socket.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/fwork/route_flag.h"
#include "lib/fwork/trans_action.h"
#include "lib/util/mvstring.h"

class CommandTable;
class InetListenInfo;
class ListenInfo;
class Machine;
class MachineQueue;
class MvConfig;
class MvStream;
class UnixListenInfo;

class NetProcess {
 public:
  NetProcess();
  NetProcess(const NetProcess&) = delete;
  NetProcess& operator=(const NetProcess&) = delete;
  virtual ~NetProcess();

  // Runs the hooks, then waits until the process is stopped; returns the
  // exit status (0 after an orderly stop, non-zero after a failed start,
  // logged with its reason).
  virtual int main(int argc, char** argv);
  // Serve one accepted stream connection (a connection worker): peer check,
  // then the transactions on it until the peer ends the transmission.
  virtual void acceptStreamConnection(int fd, const sockaddr* peer, socklen_t len, ListenInfo* l);
  virtual void acceptUnixConnection(int fd, ListenInfo* l);
  virtual void startThreads() {}
  virtual void listen() {}
  // Stops the process with status 'rc': main() returns it.
  virtual void exit(int rc);
  // 0 on success; non-zero fails the start.
  virtual int initialize(int argc, char** argv);
  virtual int config() { return 0; }
  virtual void set_sigs() {}
  virtual void usage() {}
  virtual int validate() { return 0; }
  virtual void protocol_recovery() {}
  virtual const char* netprocessService() { return nullptr; }
  virtual int netprocessStreamPort() { return 0; }
  virtual int netprocessDgramPort() { return 0; }
  virtual const char* netprocessUnixPath() { return nullptr; }
  virtual const char* netprocessUnixDgramPath() { return nullptr; }
  // Wake every listener thread so that it ends / wait until they have.
  virtual void wakeUpListenSockets();
  virtual void waitForListenSockets();
  virtual const char* myName() { return "MvNetProcess"; }
  virtual const char* myDebugName() { return "mvnetprocess_debug"; }
  virtual void setMyEffectiveUid(uid_t uid) {
    myUid = uid;
    myEuid = uid;
  }
  // Called by a listener thread once its open has returned (0 = open).
  virtual void handleOpenReturn(int) {}

  // Peers: maps an address (numeric text) to its machine; null refuses the
  // connection. The default looks in the table of registerPeer; 127.0.0.1
  // and ::1 (and Unix-domain peers) give the local machine.
  virtual Machine* findPeerMachine(const string& address);
  void registerPeer(Machine* m);      // keyed by m->getAddress(); not owned
  // Calls 'f' for each registered peer, under the peer table's lock.
  template <class F>
  void forEachPeer(F f) {
    std::lock_guard<std::mutex> hold(peerLock);
    for (auto& p : peers) f(p.second);
  }
  void setLocalMachine(Machine* m) { localMachine = m; }
  Machine* getLocalMachine() const { return localMachine; }

  // Proof that a daemon sent a connection (doc/security.md). A local user
  // proves it over a Unix socket by its credentials: root, this process's
  // own user or the system's user (isDaemonUser). Over TCP or UDP a source
  // port below 1024, which only root can bind, proves it; from another host
  // its address alone does too when privileged ports are not required of
  // other hosts (a cluster whose daemons cannot bind them).
  virtual bool isDaemonUser(uid_t uid);
  void setPrivilegedPortsFromOtherHosts(bool on) { privilegedRemote = on; }
  bool privilegedPortsFromOtherHosts() const { return privilegedRemote; }
  // Whether a connection from 'address' (numeric text, "local" for a Unix
  // socket), whose peer machine is 'm', comes from this host.
  bool isLocalPeer(Machine* m, const string& address) const;
  // 1 when a TCP or UDP peer at 'peer' (machine 'm') proves a daemon.
  int provesDaemon(const sockaddr* peer, socklen_t len, Machine* m);
  // 1 when the Unix-domain peer of connected socket 'fd' proves a daemon.
  int provesDaemon(int fd);

  // The listeners the port hooks ask for: a stream listener on
  // netprocessStreamPort, a datagram listener on netprocessDgramPort, Unix
  // listeners on netprocessUnixPath and netprocessUnixDgramPath; a hook that
  // gives 0 or null opens nothing. The process owns them. Returns the number
  // of listener threads started, -1 when one could not start.
  int openListeners();

  // Listener threads. Each starts one thread that opens the socket,
  // reports through handleOpenReturn and accepts; 0, or -1 when the thread
  // cannot start. The listener must outlive its thread; whoever deletes it
  // first waits for its thread (waitTillInactive) and calls removeListener.
  int startStreamConnectionThread(InetListenInfo* l);
  int startDgramConnectionThread(InetListenInfo* l);
  int startUnixConnectionThread(UnixListenInfo* l);
  void removeListener(ListenInfo* l);

  // The connection workers of each stream listener: at most 'n' (at least
  // 1) serve its requests at once (the listener has one thread more, for
  // its event loop while all of them are busy). The bounds on open connections: 'n' in
  // all per listener, 'n' from one peer address (or one local user). The
  // seconds one whole request may take, from its first byte to the end of
  // its reply. All are read when a listener thread starts.
  void setConnectionWorkers(int n) { connWorkers = n > 0 ? n : 1; }
  int connectionWorkers() const { return connWorkers; }
  void setMaxConnections(int n) { maxOpen = n > 0 ? n : 1; }
  int maxConnections() const { return maxOpen; }
  void setMaxConnectionsPerPeer(int n) { maxPerPeer = n > 0 ? n : 1; }
  int maxConnectionsPerPeer() const { return maxPerPeer; }
  void setRequestDeadline(int seconds) { requestLimit = seconds > 0 ? seconds : 1; }
  int requestDeadline() const { return requestLimit; }

  // Runs the transactions of one request stream on the calling thread,
  // each under the request deadline. Returns when the peer ends the
  // transmission, the connection fails or a driver says the connection is
  // gone.
  void serveStream(MvStream& s, Machine* peer);
  // Runs one request: reads its header, runs its transaction and ends its
  // record without reading anything of the next request. DONE when the
  // connection may carry another request.
  enum RequestResult { REQUEST_DONE, REQUEST_CLOSED, REQUEST_FAILED };
  RequestResult serveRequest(MvStream& s, Machine* peer);
  // Records the protocol version of a request's header on the peer
  // machine, when the connection proves a daemon sent it.
  void recordPeerVersion(MvStream& s, Machine* peer, int version);
  // Runs one request whose header has been read; the driver's result, or
  // -1 when the number is refused.
  int dispatch(RouteFlag_t word, MvStream& s, Machine* peer);

  CommandTable* commandTable() const { return commands; }
  void setCommandTable(CommandTable* t);  // takes ownership

  uid_t effectiveUid() const { return myEuid; }
  int exitStatus();
  bool stopping();

  // Logs a refused peer at most once a minute per address.
  void logRefusedPeer(const string& address, const char* why);

 protected:
  // Registers a listener for wakeUpListenSockets/waitForListenSockets.
  void addListener(ListenInfo* l);
  CommandTable* commands = nullptr;
  uid_t myUid = 0;
  uid_t myEuid = 0;

 private:
  int startListenerThread(ListenInfo* l, const char* kind);
  void runListener(ListenInfo* l);
  void runStreamListener(ListenInfo* l, int fd);
  void runDgramListener(ListenInfo* l, int fd);

  std::mutex peerLock;  // guards peers and refusedAt
  // By address text; a plain std::string key holds an address without a
  // heap block of its own (one entry per machine of the cluster).
  std::map<std::string, Machine*, std::less<>> peers;
  std::map<string, long> refusedAt;
  Machine* localMachine = nullptr;
  bool privilegedRemote = true;

  std::mutex listenLock;  // guards listeners and ownListeners
  std::vector<ListenInfo*> listeners;
  std::vector<ListenInfo*> ownListeners;  // made by openListeners

  // A resource manager with thousands of peers needs no thread per peer.
  int connWorkers = 16;
  int maxOpen = 8192;
  int maxPerPeer = 256;
  int requestLimit = 30;

  std::mutex stopLock;  // guards stopped and status
  std::condition_variable stopSignal;
  bool stopped = false;
  int status = 0;
};

// The base of the daemons: command table, transaction origin, signals
// through the signal thread, outbound queues to the managers.
class MvNetProcess : public NetProcess {
 public:
  MvNetProcess();
  ~MvNetProcess() override;

  static MvNetProcess* theMvNetProcess;
  static pid_t _signal_handler_pid;

  // Calls initCommandTable; a daemon calls it first from its own
  // initialize, then fills its slots.
  int initialize(int argc, char** argv) override;
  // A new table of 267 empty slots with the framework's common handlers.
  virtual CommandTable* initCommandTable();

  // Set-up hooks that the daemons override; the defaults do nothing and
  // succeed. init_params is the framework's own parameter step: it runs
  // do_init_params, then init_printer.
  virtual void init_printer(int /*reconfig*/) {}
  virtual void init_lockdumper() {}
  virtual void form_logfilename(string& /*name*/) {}
  virtual void init_log() {}
  virtual int init_spool() { return 0; }
  virtual int init_execute() { return 0; }
  virtual int check_path_permissions() { return 0; }
  virtual int init_userid() { return 0; }
  virtual int reinit_userid() { return 0; }
  virtual void init_accounting() {}
  virtual void init_cm() {}
  virtual void init_cm_recovery() {}
  virtual void init_resd() {}
  virtual void init_resd_recovery() {}
  virtual int init_params();
  virtual int do_init_params() { return 0; }
  virtual int do_sec_setup() { return 0; }
  virtual void set_daemon_port_numbers() {}
  virtual int minKNRVinstalled() { return 0; }
  virtual void init_regional_manager_queues() {}
  virtual void reset_regional_manager_queues() {}
  virtual void init_regional_manager() {}
  virtual void init_regmgr_recovery() {}
  virtual void resdRecovery() {}
  virtual void reset_cm_queues() {}
  virtual void reset_resd_queues() {}
  // Called first by interval timer actions: 1 when the process that
  // started this one has gone (logged once), else 0.
  virtual int check_orphan();

  virtual const char* get_debugflags() { return debugFlags.c_str(); }
  virtual int get_max_log_size() { return 65536; }
  virtual int get_max_logbuffer_size() { return 0; }
  virtual int get_trunc_on_open() { return 0; }
  virtual void init_queues() {}
  virtual unsigned transactionOrigin() { return MV_XactIgnore; }
  virtual int statusUpdateAck(int status, void* /*step*/) { return status; }
  virtual const char* getProcessUidName() { return uidName.c_str(); }
  virtual const char* myDCEName() { return "MvNetProcess_DCE"; }
  // The communication directory; while the process has none it takes the
  // cluster object's, through clusterCommDirectory, and keeps it.
  virtual const string& commDirectory();
  // Set by the cluster model when it loads the cluster object: gives the
  // cluster's communication directory.
  static string (*clusterCommDirectory)();
  // A new configuration object for this process: a plain MvConfig, made
  // through plainConfigAllocator, which the cluster model sets when it is
  // linked in (null without it).
  virtual MvConfig* allocateConfig() { return plainConfigAllocator != nullptr ? plainConfigAllocator() : nullptr; }
  static MvConfig* (*plainConfigAllocator)();
  virtual int get_reconfig_adapters() { return 0; }
  virtual int get_dynamic_adapters() { return 0; }
  virtual int switchTableIndex() { return 0; }
  virtual bool get_reconfig_adapters_ioctl_only() { return false; }
  virtual int addStartdListToVerify(void* list, const char* sender);
  virtual void regmgrRecovery() {}
  virtual void cmRecovery() {}
  virtual void adapterFailure() {}
  virtual void adapterRecovery() {}
  virtual void set_reconfig_adapters() {}
  virtual void clear_reconfig_adapters() {}
  virtual void set_dynamic_adapters() {}
  virtual void clear_dynamic_adapters() {}
  virtual void set_reconfig_adapters_ioctl_only() {}
  virtual void sendRemoteMail() {}
  virtual void sendLocalMailAdmin() {}
  virtual void startClusterDownThread() {}
  virtual void startClusterUpThread() {}
  virtual void addStartdToVerify() {}
  // Outbound queues to the managers; each takes the transaction (released
  // at once, -1, when there is no such destination).
  virtual int queueNegotiator(OutboundTransAction* tx);
  virtual int queueCollector(OutboundTransAction* tx);
  virtual int queueResourceManager(OutboundTransAction* tx);
  virtual int queueRegionalManager(OutboundTransAction* tx);
  // Asks the central manager's queue to send what it holds and stop.
  virtual void drainNegotiator();

  // Signal hooks, run on the signal thread.
  virtual void handleSigquit() {}
  virtual void handleSigint() {}
  virtual void handleSigterm() {}
  virtual void handleSighup() {}
  virtual void handleSigtstp() {}
  virtual void handleSigusr1() {}
  // The framework's own: logs the state of the listeners and queues.
  virtual void handleSigusr2();
  virtual void handleSigcont() {}
  virtual void handleSigpipe() {}

  // Makes 'sig' reach its hook through the signal thread. 0, or -1.
  static int registerSignal(int sig);

  // The process-wide configuration lock (lib/config/semaphore_config.h):
  // take it for read or write, release one hold. The trace shows 'caller'
  // (the calling function unless given). Nothing happens while there is no
  // process object.
  static void lockConfigRead(const char* caller = __builtin_FUNCTION());
  static void lockConfigWrite(const char* caller = __builtin_FUNCTION());
  static void unlockConfig(const char* caller = __builtin_FUNCTION());
  static const char* configState();
  static int sharedCount();
  // Stops the listeners, drains the queues (bounded wait) and ends main().
  void shutdown();

  // Destinations of the manager queues, set from the configuration.
  enum QueueRole { NEGOTIATOR_QUEUE, COLLECTOR_QUEUE, RESD_QUEUE, REGMGR_QUEUE, QUEUE_ROLES };
  void setQueueDestination(QueueRole role, Machine* m, SocketFamily family, int port);
  MachineQueue* getQueue(QueueRole role);

  void setDebugFlags(const string& f) { debugFlags = f; }
  void setCommDirectory(const string& d) { commDir = d; }
  void setProcessUidName(const string& n) { uidName = n; }

  // What the framework's common transactions do (see initCommandTable):
  // a peer's protocol version to be learned again; a switch (111 logging,
  // 112 saving of logs) set on or off, 0 or -1; the log and lock dumps.
  virtual void protocolReset(const string& host, int version);
  virtual int binaryControl(int number, int on);
  virtual void dumpLogs();
  virtual void dumpLocks();
  int getSaveLogs() const { return saveLogs; }

  // Root, this process's own user, or the user named by
  // getProcessUidName.
  bool isDaemonUser(uid_t uid) override;

  // Calls the hook of 'sig' (the signal thread's work).
  void dispatchSignal(int sig);

 private:
  int queueTo(QueueRole role, OutboundTransAction* tx);

  string debugFlags;
  string uidName;
  string commDir;
  pid_t startParent;
  bool orphanLogged = false;
  int saveLogs = 0;

  std::mutex queueLock;  // guards roleQueue and roleMachine
  MachineQueue* roleQueue[QUEUE_ROLES] = {};
  Machine* roleMachine[QUEUE_ROLES] = {};
};

// The base of the single-shot programs (commands, proxies, configurator):
// the signal hooks lead to their own sig* operations.
class MvSingleNetProcess : public MvNetProcess {
 public:
  void handleSigquit() override { sigQuit(); }
  void handleSigint() override { sigInt(); }
  void handleSigterm() override { sigTerm(); }
  void handleSighup() override { sigHup(); }
  void handleSigtstp() override { sigTstp(); }
  void handleSigusr1() override { sigUsr1(); }
  void handleSigusr2() override { sigUsr2(); }
  void handleSigcont() override { sigCont(); }
  void handleSigpipe() override { sigPipe(); }

  virtual void sigQuit() {}
  virtual void sigInt() {}
  virtual void sigTerm() {}
  virtual void sigHup() {}
  virtual void sigTstp() {}
  virtual void sigUsr1() {}
  virtual void sigUsr2() {}
  virtual void sigCont() {}
  virtual void sigPipe() {}
};

#endif  // MORV_LIB_FWORK_NET_PROCESS_H
