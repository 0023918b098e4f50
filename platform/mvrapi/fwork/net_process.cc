// The process framework: main's hook sequence, the stop condition, the peer
// table, the manager queues and the signal thread. Listener threads and the
// dispatch are in listener.cc.

#include "lib/fwork/net_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/config/semaphore_config.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/listen_info.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/machine_queue.h"
#include "lib/sdo/peer_version.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "platform/mvrapi/fwork/fwork_thread.h"

// Set by the first MvNetProcess constructed and cleared by that object's destructor. The signal
// entry and the configuration lock calls test it for null before they act.
MvNetProcess* MvNetProcess::theMvNetProcess = nullptr;
pid_t MvNetProcess::_signal_handler_pid = 0;
// Optional hook; while it is null, commDirectory() returns whatever commDir already holds.
string (*MvNetProcess::clusterCommDirectory)() = nullptr;
MvConfig* (*MvNetProcess::plainConfigAllocator)() = nullptr;

NetProcess::NetProcess() {}

NetProcess::~NetProcess() {
  // The list is swapped out so that the waits below run without listenLock. Holding it there would
  // block a thread that calls addListener or removeListener.
  std::vector<ListenInfo*> own;
  {
    std::lock_guard<std::mutex> hold(listenLock);
    own.swap(ownListeners);
  }
  for (ListenInfo* l : own) {
    // The order matters: the wake-up lets the thread leave its wait, waitTillInactive lets it
    // finish, and only then may the object it uses be deleted.
    l->wakeUpListenThread();
    l->waitTillInactive();
    delete l;
  }
  delete commands;
}

// Starts a listener for each configured port or path and returns how many were started, so a
// stream port plus one Unix path gives 2 and no configuration gives 0. The first failure returns
// -1 at once; listeners started earlier keep running and stay owned.
int NetProcess::openListeners() {
  int started = 0;
  auto own = [&](ListenInfo* l, int rc) {
    {
      std::lock_guard<std::mutex> hold(listenLock);
      // Recorded even when the thread failed to start, so the destructor frees the object in both
      // cases.
      ownListeners.push_back(l);
    }
    if (rc != 0) return false;
    ++started;
    return true;
  };
  const char* service = netprocessService();
  if (netprocessStreamPort() > 0) {
    InetListenInfo* l = new InetListenInfo(SockStream, AfInet);
    l->setService(netprocessStreamPort(), service ? service : "");
    if (!own(l, startStreamConnectionThread(l))) return -1;
  }
  if (netprocessDgramPort() > 0) {
    InetListenInfo* l = new InetListenInfo(SockDgram, AfInet);
    l->setService(netprocessDgramPort(), service ? service : "");
    if (!own(l, startDgramConnectionThread(l))) return -1;
  }
  if (netprocessUnixPath() != nullptr) {
    UnixListenInfo* l = new UnixListenInfo(netprocessUnixPath(), SockStream);
    if (!own(l, startUnixConnectionThread(l))) return -1;
  }
  if (netprocessUnixDgramPath() != nullptr) {
    UnixListenInfo* l = new UnixListenInfo(netprocessUnixDgramPath(), SockDgram);
    if (!own(l, startUnixConnectionThread(l))) return -1;
  }
  return started;
}

int NetProcess::initialize(int, char**) { return 0; }

// Takes ownership of the table and frees the previous one. Without the equality test, setting the
// same table again would delete it and keep a dangling pointer.
void NetProcess::setCommandTable(CommandTable* t) {
  if (t == commands) return;
  delete commands;
  commands = t;
}

namespace {

// The peer version that objects are routed for: the last known version of
// the calling thread's remote machine.
int remotePeerVersion() {
  Machine* m = fwork::remoteMachine();
  return m != nullptr ? m->getLastKnownVersion() : -1;
}

}  // namespace

// Runs the hooks in a fixed order, then sleeps until exit() is called. A hook that returns nonzero
// ends the run before signals, threads or listeners are started.
int NetProcess::main(int argc, char** argv) {
  // A write to a closed connection must fail, not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Catalogued messages begin with the name the program was started by.
  if (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0') {
    const char* slash = strrchr(argv[0], '/');
    // A path such as /usr/sbin/foo gives foo. A name that ends in a slash is used whole, since
    // nothing follows the slash.
    dprintf_set_command(slash != nullptr && slash[1] != '\0' ? slash + 1 : argv[0]);
  }
  set_peer_version_lookup(&remotePeerVersion);
  int rc = initialize(argc, argv);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: Start-up failed: initialize returned %d.\n", myName(), rc);
    // This is the member exit(), which only records the stop, so the return below is reached. A
    // negative code becomes 1, and a hook that had already called exit() keeps its own status.
    exit(rc > 0 ? rc : 1);
    return exitStatus();
  }
  rc = config();
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: Start-up failed: config returned %d.\n", myName(), rc);
    exit(rc > 0 ? rc : 1);
    return exitStatus();
  }
  set_sigs();
  startThreads();
  listen();
  {
    std::unique_lock<std::mutex> hold(stopLock);
    // The predicate is tested before sleeping, so a stop requested during the earlier hooks is not
    // missed, and a spurious wake-up goes back to sleep.
    stopSignal.wait(hold, [&] { return stopped; });
  }
  waitForListenSockets();
  return exitStatus();
}

void NetProcess::exit(int rc) {
  std::lock_guard<std::mutex> hold(stopLock);
  if (stopped) return;  // the first stop gives the status
  stopped = true;
  status = rc;
  stopSignal.notify_all();
}

int NetProcess::exitStatus() {
  std::lock_guard<std::mutex> hold(stopLock);
  return status;
}

bool NetProcess::stopping() {
  std::lock_guard<std::mutex> hold(stopLock);
  return stopped;
}

void NetProcess::addListener(ListenInfo* l) {
  std::lock_guard<std::mutex> hold(listenLock);
  listeners.push_back(l);
}

void NetProcess::removeListener(ListenInfo* l) {
  std::lock_guard<std::mutex> hold(listenLock);
  listeners.erase(std::remove(listeners.begin(), listeners.end(), l), listeners.end());
}

// The lock is held during the wake-ups so no entry leaves the list meanwhile. wakeUpListenThread
// must therefore not call back into addListener or removeListener, as the mutex is not recursive.
void NetProcess::wakeUpListenSockets() {
  std::lock_guard<std::mutex> hold(listenLock);
  for (ListenInfo* l : listeners) l->wakeUpListenThread();
}

void NetProcess::waitForListenSockets() {
  std::vector<ListenInfo*> copy;
  {
    std::lock_guard<std::mutex> hold(listenLock);
    // Waiting on a copy leaves listenLock free for removeListener. The listeners themselves must
    // stay allocated until the waits return.
    copy = listeners;
  }
  for (ListenInfo* l : copy) l->waitTillInactive();
}

void NetProcess::registerPeer(Machine* m) {
  if (m == nullptr) return;
  std::lock_guard<std::mutex> hold(peerLock);
  const string& a = m->getAddress();
  // The table stores the bare pointer, so the machine must outlive its entry. A second machine
  // with the same address replaces the first.
  peers[std::string(a.c_str(), static_cast<size_t>(a.length()))] = m;
}

Machine* NetProcess::findPeerMachine(const string& address) {
  {
    std::lock_guard<std::mutex> hold(peerLock);
    // Searching by view avoids building a key, which requires a container that can compare views
    // with its keys.
    auto it = peers.find(std::string_view(address.c_str(), static_cast<size_t>(address.length())));
    if (it != peers.end()) return it->second;
  }
  // Reached only when the table has no entry, so a machine registered under a loopback address
  // takes precedence over localMachine.
  if (address == "127.0.0.1" || address == "::1" || address == "local") return localMachine;
  return nullptr;
}

bool NetProcess::isDaemonUser(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool NetProcess::isLocalPeer(Machine* m, const string& address) const {
  if (address == "127.0.0.1" || address == "::1" || address == "local") return true;
  return m != nullptr && m == localMachine;
}

int NetProcess::provesDaemon(const sockaddr* peer, socklen_t len, Machine* m) {
  int port = -1;
  string address = "local";
  // A privileged port proves a daemon whatever the address; the address
  // is only written out for the other peers.
  if (peer != nullptr && peer->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(peer);
    port = ntohs(a->sin_port);
    if (port > 0 && port < 1024) return 1;
    char buf[INET_ADDRSTRLEN] = "";
    address = fwork::ipv4Text(&a->sin_addr, buf);
  } else if (peer != nullptr && peer->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(peer);
    port = ntohs(a->sin6_port);
    if (port > 0 && port < 1024) return 1;
    char buf[INET6_ADDRSTRLEN] = "";
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      fwork::ipv4Text(&a->sin6_addr.s6_addr[12], buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
    address = buf;
  } else {
    // A null address, another family or a length too short for its structure proves nothing.
    return 0;
  }
  return !privilegedRemote && !isLocalPeer(m, address) ? 1 : 0;
}

// For a local socket the kernel supplies the peer's user id, so no port or address is needed. A
// failed or short answer counts as no proof.
int NetProcess::provesDaemon(int fd) {
  ucred cr;
  socklen_t cl = sizeof cr;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &cl) != 0 || cl != sizeof cr) return 0;
  return isDaemonUser(cr.uid) ? 1 : 0;
}

// Logs a given address at most once in 60 seconds while its entry is remembered. Refusals at
// seconds 100, 159 and 160 log the first and the last.
void NetProcess::logRefusedPeer(const string& address, const char* why) {
  long now = static_cast<long>(fwork::nowMillis() / 1000);
  {
    std::lock_guard<std::mutex> hold(peerLock);
    // Bounded: a flood of distinct addresses forgets the oldest news.
    if (refusedAt.size() > 4096) {
      for (auto it = refusedAt.begin(); it != refusedAt.end();) {
        // erase returns the next iterator, so the loop advances only when it keeps an entry.
        if (now - it->second >= 60) it = refusedAt.erase(it); else ++it;
      }
      // If more than 4096 entries are still recent, all are dropped, and those addresses may be
      // logged again within their minute.
      if (refusedAt.size() > 4096) refusedAt.clear();
    }
    auto it = refusedAt.find(address);
    if (it != refusedAt.end() && now - it->second < 60) return;
    // The time is stored only when a line is logged. Refreshing it on silent refusals would keep a
    // steadily retrying peer out of the log.
    refusedAt[address] = now;
  }
  dprintfx(D_ALWAYS, "%s: Connection from %s refused: %s.\n", myName(), address.c_str(), why);
}

// ---------------------------------------------------------------------------

MvNetProcess::MvNetProcess() : startParent(getppid()) {
  if (theMvNetProcess == nullptr) theMvNetProcess = this;
}

// Beyond the base rule, accepts the user whose name getProcessUidName() gives, looked up afresh on
// each call.
bool MvNetProcess::isDaemonUser(uid_t uid) {
  if (NetProcess::isDaemonUser(uid)) return true;
  const char* name = getProcessUidName();
  if (name == nullptr || *name == '\0') return false;
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 with a null result for an unknown name, so both are checked before pw_uid
  // is read.
  return getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_uid == uid;
}

int MvNetProcess::init_params() {
  int rc = do_init_params();
  // The printer is set up even when the parameters failed; the caller still gets the parameters'
  // result.
  init_printer(0);
  return rc;
}

// Returns 1 once the parent id differs from the one seen at construction, because an orphan is
// given a new parent. A process started by process 1 has no such parent to lose and gives 0. The
// message appears once, but later calls still return 1.
int MvNetProcess::check_orphan() {
  pid_t now = getppid();
  if (now == startParent || startParent <= 1) return 0;
  if (!orphanLogged) {
    orphanLogged = true;
    dprintfx(D_ALWAYS, "%s: The process that started this one (%d) has ended.\n", myName(),
             static_cast<int>(startParent));
  }
  return 1;
}

// Drops the reference held for each role. queueLock is not taken, so no other thread may be using
// the queues by now.
MvNetProcess::~MvNetProcess() {
  for (int r = 0; r < QUEUE_ROLES; ++r) {
    if (roleQueue[r] != nullptr) roleQueue[r]->rel_ref();
    roleQueue[r] = nullptr;
  }
  if (theMvNetProcess == this) theMvNetProcess = nullptr;
}

int MvNetProcess::initialize(int, char**) {
  CommandTable* t = initCommandTable();
  if (t == nullptr) {
    dprintfx(D_ALWAYS, "%s: Cannot create the command table.\n", myName());
    // main turns this into exit status 1.
    return -1;
  }
  setCommandTable(t);
  return 0;
}


const string& MvNetProcess::commDirectory() {
  // The first non-empty answer is kept for good; an empty one makes the next call ask again.
  if (commDir.length() == 0 && clusterCommDirectory != nullptr) commDir = clusterCommDirectory();
  return commDir;
}

int MvNetProcess::addStartdListToVerify(void*, const char*) {
  dprintfx(D_ALWAYS, "%s: Unexpected list of host names received in from %s. No action is taken.\n",
           __PRETTY_FUNCTION__, myName());
  return -1;
}

// Replaces the queue of one role; a null machine closes it. The exchange happens under queueLock,
// so queueTo sees either the old pair of queue and machine or the new one, never a mix.
void MvNetProcess::setQueueDestination(QueueRole role, Machine* m, SocketFamily family, int port) {
  if (role < 0 || role >= QUEUE_ROLES) return;
  MachineQueue* old;
  {
    std::lock_guard<std::mutex> hold(queueLock);
    old = roleQueue[role];
    roleQueue[role] = m != nullptr ? new MachineQueue(family, m->getAddress(), port, SockStream) : nullptr;
    roleMachine[role] = m;
  }
  if (old != nullptr) {
    // The old queue is no longer reachable through the table, so nothing new arrives through
    // queueTo while it drains.
    old->drain();
    old->rel_ref();
  }
}

MachineQueue* MvNetProcess::getQueue(QueueRole role) {
  if (role < 0 || role >= QUEUE_ROLES) return nullptr;
  std::lock_guard<std::mutex> hold(queueLock);
  return roleQueue[role];
}

int MvNetProcess::queueTo(QueueRole role, OutboundTransAction* tx) {
  // Indexed by role, so the order must follow QueueRole, and a new role needs a name here.
  static const char* const names[] = {"negotiator", "collector", "resource manager", "region manager"};
  if (tx == nullptr) return -1;
  // Keeps the transaction alive for the message below, whatever enqueue does with its own
  // reference. The matching release is the last use.
  tx->get_ref();
  int rc = -1;
  {
    std::lock_guard<std::mutex> hold(queueLock);
    if (roleQueue[role] != nullptr) rc = roleQueue[role]->enqueue(tx, roleMachine[role]);
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: Transaction %d not queued: no %s queue is open.\n", myName(), tx->commandNumber(),
             names[role]);
  }
  tx->rel_ref();
  return rc;
}

int MvNetProcess::queueNegotiator(OutboundTransAction* tx) { return queueTo(NEGOTIATOR_QUEUE, tx); }
int MvNetProcess::queueCollector(OutboundTransAction* tx) { return queueTo(COLLECTOR_QUEUE, tx); }
int MvNetProcess::queueResourceManager(OutboundTransAction* tx) { return queueTo(RESD_QUEUE, tx); }
int MvNetProcess::queueRegionalManager(OutboundTransAction* tx) { return queueTo(REGMGR_QUEUE, tx); }

void MvNetProcess::drainNegotiator() {
  std::lock_guard<std::mutex> hold(queueLock);
  if (roleQueue[NEGOTIATOR_QUEUE] != nullptr) roleQueue[NEGOTIATOR_QUEUE]->drain();
}

// Reports sender thread counts and the length of each open queue. The lock keeps a queue from
// being replaced while it is described.
void MvNetProcess::handleSigusr2() {
  dprintfx(D_ALWAYS, "%s: SIGUSR2: %d sender threads of %d running.\n", myName(),
           MachineQueue::runningSenderThreads(), MachineQueue::senderThreads());
  std::lock_guard<std::mutex> hold(queueLock);
  for (int r = 0; r < QUEUE_ROLES; ++r) {
    if (roleQueue[r] != nullptr) {
      dprintfx(D_ALWAYS, "%s: SIGUSR2: queue %s holds %d transactions.\n", myName(),
               roleQueue[r]->description().c_str(), roleQueue[r]->queueLength());
    }
  }
}

// Wakes the listeners, empties the queues as far as time allows, and calls exit() last, because
// that releases main, which then waits for the listeners.
void MvNetProcess::shutdown() {
  wakeUpListenSockets();
  MachineQueue* qs[QUEUE_ROLES];
  {
    std::lock_guard<std::mutex> hold(queueLock);
    for (int r = 0; r < QUEUE_ROLES; ++r) {
      qs[r] = roleQueue[r];
      // The extra reference keeps the queue valid if setQueueDestination replaces it while this
      // method waits without the lock.
      if (qs[r] != nullptr) qs[r]->get_ref();
    }
  }
  for (MachineQueue* q : qs) {
    if (q == nullptr) continue;
    q->drain();
    // The limit applies to each queue in turn, so several stuck queues add up their waits.
    if (q->waitDrained(5000) != 0) {
      // Logged before the purge, while queueLength() still counts what will be lost.
      dprintfx(D_ALWAYS, "%s: Queue %s not drained at shutdown; %d transactions dropped.\n", myName(),
               q->description().c_str(), q->queueLength());
      q->purge();
    }
    q->rel_ref();
  }
  exit(0);
}

void MvNetProcess::dispatchSignal(int sig) {
  switch (sig) {
    case SIGQUIT: handleSigquit(); break;
    case SIGINT: handleSigint(); break;
    case SIGTERM: handleSigterm(); break;
    case SIGHUP: handleSighup(); break;
    case SIGTSTP: handleSigtstp(); break;
    case SIGUSR1: handleSigusr1(); break;
    case SIGUSR2: handleSigusr2(); break;
    case SIGCONT: handleSigcont(); break;
    case SIGPIPE: handleSigpipe(); break;
    default: break;
  }
}

// Signals reach the hooks through the thread layer's signal thread, so a
// hook never runs inside interrupted code.
namespace {

void onSignal(int sig) {
  MvNetProcess* p = MvNetProcess::theMvNetProcess;
  // A signal that arrives while no process object exists is dropped.
  if (p != nullptr) p->dispatchSignal(sig);
}

}  // namespace

int MvNetProcess::registerSignal(int sig) {
  _signal_handler_pid = getpid();
  if (Thread::register_signal_handler(sig, onSignal) != 0) {
    dprintfx(D_ALWAYS, "%s: Cannot catch signal %d.\n", __PRETTY_FUNCTION__, sig);
    return -1;
  }
  return 0;
}

// Does nothing without a process object. The unlock makes the same test, so the object must exist
// across the whole pair, or a lock taken would not be released.
void MvNetProcess::lockConfigRead(const char* caller) {
  if (theMvNetProcess != nullptr) SemaphoreConfig::lockConfigRead(caller);
}
void MvNetProcess::lockConfigWrite(const char* caller) {
  if (theMvNetProcess != nullptr) SemaphoreConfig::lockConfigWrite(caller);
}
void MvNetProcess::unlockConfig(const char* caller) {
  if (theMvNetProcess != nullptr) SemaphoreConfig::unlockConfig(caller);
}
const char* MvNetProcess::configState() { return SemaphoreConfig::configState(); }
int MvNetProcess::sharedCount() { return SemaphoreConfig::sharedCount(); }
