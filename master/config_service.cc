// The configuration service: the statistics object, the change marks of
// the database, the raw buffers from the configurator, the change check
// and the three transactions.
#include "master/config_service.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/config/config_buffers.h"
#include "lib/config/config_data.h"
#include "lib/fwork/machine.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "master/master.h"
#include "platform/mvrdbapi/config_db.h"
#include "platform/mvrdbapi/db_config.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/tx_object.h"

namespace {

// FNV-1a, 64 bits.
void mix(uint64_t* h, const string& text) {
  // Bytes are taken as unsigned: a signed 0xE9 would be widened to 0xFFFFFFFFFFFFFFE9 and flip the
  // upper bits of the hash as well.
  for (int i = 0; i < int(text.length()); ++i) {
    *h ^= static_cast<unsigned char>(text.c_str()[i]);
    *h *= 1099511628211ULL;
  }
  // A separator no text holds, so that "ab","c" and "a","bc" differ.
  *h ^= 0xFFu;
  *h *= 1099511628211ULL;
}

// The part of the configuration a stanza kind belongs to; -1 for none.
int partOf(const string& kind) {
  if (kind == "class") return MvConfigDBStats::CLASS_LIST;
  if (kind == "user") return MvConfigDBStats::USER_LIST;
  if (kind == "group") return MvConfigDBStats::GROUP_LIST;
  // The machine group buffer holds the machines and their adapters.
  if (kind == "machine_group" || kind == "machine" || kind == "adapter") return MvConfigDBStats::MACHINE_GROUP_LIST;
  if (kind == "cluster" || kind == "region") return MvConfigDBStats::CLUSTER;
  return -1;
}

// Entry i is the item of mod[i], so the order must be that of the enum in MvConfigDBStats. encode,
// do_insert and fetch all go through this table; two entries exchanged would exchange the marks of
// two parts.
const MV_Specification kItems[MvConfigDBStats::PARTS] = {
    MV_VarMvConfigDBStatsClassListMod,    MV_VarMvConfigDBStatsUserListMod,
    MV_VarMvConfigDBStatsGroupListMod,    MV_VarMvConfigDBStatsMClusterListMod,
    MV_VarMvConfigDBStatsMachineGroupListMod, MV_VarMvConfigDBStatsClusterMod,
};

int partOfItem(MV_Specification spec) {
  for (int i = 0; i < MvConfigDBStats::PARTS; ++i)
    if (kItems[i] == spec) return i;
  return -1;
}

}  // namespace

int MvConfigDBStats::encode(MvStream& s) {
  int rc = 1;
  for (int i = 0; rc && i < PARTS; ++i) rc = route_item(s, kItems[i], mod[i]);
  return rc;
}

int MvConfigDBStats::do_insert(MV_Specification spec, Element* e) {
  int i = partOfItem(spec);
  if (i < 0 || e == nullptr) return Context::do_insert(spec, e);
  int64 v = 0;
  if (!e->to_int64(v)) return 0;
  mod[i] = v;
  return 1;
}

Element* MvConfigDBStats::fetch(MV_Specification spec) {
  int i = partOfItem(spec);
  return i < 0 ? Context::fetch(spec) : Element::allocate_int64(mod[i]);
}

int MvConfigDBStats::isMasterFileChanged() const {
  return MvConfigFileStat::of(master_file.path).sameAs(master_file) ? 0 : 1;
}

int MvConfigDBStats::differs(const MvConfigDBStats& now) const {
  for (int i = 0; i < PARTS; ++i)
    if (mod[i] != now.mod[i]) return 1;
  return 0;
}

// Digests the configuration into one hash for each part. 'out' is written only at the very end, so
// after a failure the caller's marks are as they were. The digest depends on the order in which
// ConfigDB::read delivers stanzas and values: the same rows in another order would look like a
// change.
int getDBTimes(MvConfigDBStats* out) {
  DBConnectionPool* pool = DBConnectionPool::Instance();
  if (pool == nullptr) return -1;
  TxObject tx(pool, 10000);
  if (!tx.hasConnection()) {
    dprintfx(D_ALWAYS, "%s: no connection to the configuration database %s.\n", __PRETTY_FUNCTION__, pool->dsn());
    return -1;
  }
  int id = DBConfig::getDBClusterID(ConfigData::kClusterName);
  if (id < 0) id = DBConfig::getDBClusterID(nullptr);
  ConfigDBModel model;
  if (id < 0 || ConfigDB::read(&tx, id, &model) < 0) {
    dprintfx(D_ALWAYS, "%s: the configuration database %s cannot be read.\n", __PRETTY_FUNCTION__, pool->dsn());
    return -1;
  }
  uint64_t h[MvConfigDBStats::PARTS];
  // The start value of FNV-1a. A part without stanzas keeps it, so the mark of an empty part is
  // not 0 but is the same at each reading.
  for (uint64_t& v : h) v = 14695981039346656037ULL;
  for (const ConfigDBStanza& st : model.stanzas) {
    int part = partOf(st.kind);
    if (part < 0) continue;
    mix(&h[part], st.kind);
    mix(&h[part], st.name);
    for (const auto& kv : st.values) {
      mix(&h[part], kv.first);
      mix(&h[part], kv.second);
    }
  }
  // Only the bits matter: a mark may come out negative, and it can be compared for equality but
  // not for which is newer.
  for (int i = 0; i < MvConfigDBStats::PARTS; ++i) out->mod[i] = static_cast<int64_t>(h[i]);
  return 0;
}

RawConfigBuffers::~RawConfigBuffers() { freeConfigBuffers(&buffers); }

// Runs the configurator with its output on a pipe and decodes the pipe while a watchdog thread
// counts the time. The child is then judged by three tests in turn: killed, exit status, number of
// buffers. Each of them frees what was read before it reports the failure.
int fetchRawConfigBuffers(const string& program, std::vector<datum>* out, string* why, int seconds) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    *why = "cannot make a pipe";
    return -1;
  }
  // Everything the child needs is made before the fork: it only execs.
  const char* path = program.c_str();
  char* const argv[] = {const_cast<char*>(path), const_cast<char*>("-r"), nullptr};
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    if (null_fd >= 0) close(null_fd);
    *why = "cannot fork";
    return -1;
  }
  // From here to execv only async-signal-safe calls will do: the master has other threads, and a
  // lock such as malloc's that one of them held at the fork would stay locked in the child for
  // good.
  if (pid == 0) {
    if (null_fd >= 0) dup2(null_fd, 0);
    // The copy made by dup2 lacks the close-on-exec flag and survives execv, while the pipe's own
    // two descriptors close there.
    dup2(p[1], 1);
    // The signal mask survives execv, so signals blocked in the calling thread would stay blocked
    // in the configurator.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path, argv);
    // _exit skips the exit handlers and the stdio buffers copied from the master. The caller sees
    // this as "ended with status 127".
    _exit(127);
  }
  // With this copy of the write end open, the read below would never see the end of the pipe, even
  // after the child is gone.
  close(p[1]);
  if (null_fd >= 0) close(null_fd);
  // A configurator that neither ends nor closes its output is killed at
  // the bound, which ends the read below.
  bool killed = false;
  std::mutex done_lock;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(done_lock);
    if (!done_cv.wait_for(hold, std::chrono::seconds(seconds), [&] { return done; })) {
      killed = true;
      kill(pid, SIGKILL);
    }
  });
  int rc;
  {
    MvStream in(p[0], NetRecordStream::FileStream);
    in.decode();
    rc = readRawConfigBuffers(in, out);
  }
  close(p[0]);
  int status = 0;
  // The watchdog is still armed here, so a child that closed its output but does not exit is ended
  // at the bound too.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> hold(done_lock);
    done = true;
  }
  done_cv.notify_all();
  watchdog.join();
  // Tested before the status: a child ended by SIGKILL would otherwise be reported as "ended with
  // status 137" (128 + 9). The flag needs no lock here, as the watchdog has been joined.
  if (killed) {
    *why = string(path) + " -r did not end within " + string(seconds) + " seconds and was killed";
    freeConfigBuffers(out);
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = string(path) + " -r ended with status " +
           string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    freeConfigBuffers(out);
    return -1;
  }
  if (rc != 0 || out->size() != size_t(RAW_CONFIG_BUFFER_COUNT)) {
    *why = string(path) + " -r wrote no set of eight raw configuration buffers";
    freeConfigBuffers(out);
    return -1;
  }
  return 0;
}

// The lock is held over the start, so the new thread cannot get into its loop before 'running' is
// set. After a failed start 'running' is false, and awaitCheck then does the work itself.
int ConfigCheck::start() {
  std::lock_guard<std::mutex> hold(get_db_conf_mtx);
  int rc = Thread::start(&ConfigCheck::getConfigFromDBThread, this, 2, "Get configuration from DB");
  if (rc < 0 && rc != -99)
    dprintfx(D_ALWAYS, "Cannot start new thread to get configuration from database. rc = %d\n", rc);
  running = rc >= 0;
  return rc;
}

// Waits until loop() has cleared 'running'. A check under way is not interrupted, so this can take
// as long as that check; without a thread it returns at once.
ConfigCheck::~ConfigCheck() {
  std::unique_lock<std::mutex> hold(get_db_conf_mtx);
  stopping = true;
  start_get_db_conf_cnd.notify_all();
  fin_get_db_conf_cnd.notify_all();
  fin_get_db_conf_cnd.wait(hold, [this] { return !running; });
}

void ConfigCheck::getConfigFromDBThread(void* self) { static_cast<ConfigCheck*>(self)->loop(); }

void ConfigCheck::loop() {
  std::unique_lock<std::mutex> hold(get_db_conf_mtx);
  for (;;) {
    start_get_db_conf_cnd.wait(hold, [this] { return db_conf_req_count > 0 || stopping; });
    if (stopping) {
      running = false;
      fin_get_db_conf_cnd.notify_all();
      return;
    }
    // Released during the check, so that further requests can get in and count themselves; this
    // same check answers them when it ends.
    hold.unlock();
    check_();
    hold.lock();
    // Every request waiting now is answered by this check.
    db_conf_req_count = 0;
    ++checks_ended;
    fin_get_db_conf_cnd.notify_all();
  }
}

void ConfigCheck::awaitCheck() {
  std::unique_lock<std::mutex> hold(get_db_conf_mtx);
  if (!running) {
    // No thread to hand over to: the request checks for itself.
    ++db_conf_req_count;
    hold.unlock();
    {
      std::lock_guard<std::mutex> one(own_check_lock);
      check_();
    }
    hold.lock();
    --db_conf_req_count;
    ++checks_ended;
    return;
  }
  // A counter, not a flag, so that a request that wakes late still sees its check has ended: with
  // seen = 4 it returns at 5, and also at 6 when another check has ended meanwhile.
  int64_t seen = checks_ended;
  ++db_conf_req_count;
  dprintfx(D_DATABASE, "%d statistics requests wait for a configuration check.\n", db_conf_req_count);
  start_get_db_conf_cnd.notify_one();
  fin_get_db_conf_cnd.wait(hold, [&] { return checks_ended > seen || stopping; });
}

int ConfigCheck::checksRun() {
  std::lock_guard<std::mutex> hold(get_db_conf_mtx);
  return int(checks_ended);
}

int ConfigCheck::waiting() {
  std::lock_guard<std::mutex> hold(get_db_conf_mtx);
  return db_conf_req_count;
}

int masterConfigPort(int configured) {
  if (configured > 0) return configured;
  struct servent se;
  struct servent* found = nullptr;
  char buf[1024];
  // 'found' is tested as well, because an unknown service can give 0 with a null result. The port
  // in the entry is in network byte order and has to be converted.
  if (getservbyname_r("MasterConfigService", "tcp", &se, buf, sizeof buf, &found) == 0 && found != nullptr)
    return ntohs(uint16_t(found->s_port));
  return MasterConfigPort;
}

namespace {

const char* peerOf(Machine* peer) { return peer != nullptr ? peer->getName().c_str() : ""; }

}  // namespace

void MvConfigStatsInboundTx::do_command() {
  static const char* me = "virtual void MvConfigStatsInboundTx::do_command()";
  ConfigServiceHost* host = Master::of(*this);
  const char* from = peerOf(peer);
  dprintfx(D_DATABASE, "%s: Received ConfigStats request from machine = %s\n", me, from);
  dprintfx(D_TRANSACTION, "@@@ ConfigStatsCmd  machine = %s\n", from);
  int result = 0;
  MvConfigDBStats* stats = nullptr;
  if (!host->dbConfigured()) {
    result = -1;
  } else {
    // The configuration in force may be another one after the check, so dbConfigured is asked
    // again and the statistics are fetched only then.
    host->awaitConfigCheck();
    if (!host->dbConfigured()) {
      result = -1;
    } else if ((stats = host->configStats()) == nullptr) {
      dprintfx(D_ALWAYS, "%s: Unable to get MvConfigDBStats object.\n", me);
      result = -2;
    }
  }
  if (result == -1) dprintfx(D_ALWAYS, "%s: Morvane is not configured to use a database.\n", me);
  stream->encode();
  // The result goes first and tells the peer what follows: the statistics after 0, nothing after
  // -1 or -2. The record is ended in both cases, so that a refusal arrives as a whole reply.
  int status = stream->route(result);
  if (!status) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", me, from);
  if (status && result == 0) {
    dprintfx(D_DATABASE, "Routing MvConfigDBStats.\n");
    stream->setRouteFlag(kConfigStatsWord);
    Element* e = stats;
    status = stream->route(e);
  }
  // configStats handed over a reference, which is dropped here whether or not the sending worked.
  if (stats != nullptr) stats->rel_ref("MvConfigStatsInboundTx");
  if (status) status = stream->endofrecord(TRUE);
  if (!status) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, from);
  streamStatus = status;
}

void InboundRawConfiguratorTransAction::do_command() {
  static const char* me = "virtual void InboundRawConfiguratorTransAction::do_command()";
  ConfigServiceHost* host = Master::of(*this);
  const char* from = peerOf(peer);
  dprintfx(D_TRANSACTION, "@@@ InboundRawConfiguratorTransAction::do_command\n");
  dprintfx(D_DATABASE, "%s: inbound raw trans action from machine %s.\n", me, from);
  // The shared pointer keeps this set of buffers alive while it is being sent, even if the master
  // puts another in force meanwhile.
  std::shared_ptr<const RawConfigBuffers> raw = host->rawConfigBuffers();
  int ack = 0;
  int count = raw ? int(raw->buffers.size()) : 0;
  if (!host->dbConfigured()) {
    dprintfx(D_ALWAYS, "%s: Morvane is not configured to use a database.\n", me);
    ack = -1;
  }
  stream->encode();
  int status = stream->route(ack);
  if (!status) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", me, from);
  if (ack == 0) {
    dprintfx(D_DATABASE, "%s: Writing count of raw buffers to configurator.\n", me);
    if (!status || !stream->route(count)) {
      dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, from);
      streamStatus = 0;
      return;  // nothing was sent: nobody is registered
    }
    for (int i = 0; status && i < count; ++i) status = stream->route(const_cast<datum&>(raw->buffers[size_t(i)]));
  }
  if (status) status = stream->endofrecord(TRUE);
  if (!status) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", me, from);
  streamStatus = status;
  host->requestHostRegistration(string(from));
}

void DeregisterHostCommandIn::do_command() {
  ConfigServiceHost* host = Master::of(*this);
  const char* from = peerOf(peer);
  dprintfx(D_TRANSACTION | D_DATABASE, "@@@ DeregisterHostCommandIn::do_command from %s\n", from);
  host->requestHostDeregistration(string(from));
}
