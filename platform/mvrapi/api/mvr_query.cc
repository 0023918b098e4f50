// The query interface (h/mvr_api.h): the command's end of every status
// query. A query is one request record (the transaction header, the
// QueryParms, and the asker's credential) and one reply record (the
// objects, then the ending integer); doc/query-protocol.md.
#include <atomic>
#include <functional>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "h/mvr_api.h"
#include "h/mvr_api_process.h"
#include "h/mvr_query_objects.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/config_data.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_model_load.h"
#include "lib/config/mv_region.h"
#include "lib/config/semaphore_config.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/job/job.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "platform/mvrapi/api/mvr_query_internal.h"
#include "platform/mvrapi/fwork/fwork_stream.h"

ResourceManagerApiProcess* ResourceManagerApiProcess::theResourceManagerApiProcess = nullptr;

ResourceManagerApiProcess::ResourceManagerApiProcess() {
  if (theResourceManagerApiProcess == nullptr) theResourceManagerApiProcess = this;
}

ResourceManagerApiProcess::~ResourceManagerApiProcess() {
  if (theResourceManagerApiProcess == this) theResourceManagerApiProcess = nullptr;
}

namespace {

// Most objects one reply may hold.
constexpr size_t kMaxReplyObjects = 1u << 20;

// Receive buffer of a reply.
constexpr int kReplyBlockSize = 256 << 10;

void setError(mvr_element_t** err, MvError* e) {
  if (err != nullptr) {
    *err = e;
  } else {
    delete e;
  }
}

int fail(mvr_element_t** err, int rc, MvError* e) {
  setError(err, e);
  return rc;
}

// Connects 'fd' to 'addr' within 'timeout' seconds; 0, or -1 with errno.
int connectWithin(int fd, const sockaddr* addr, socklen_t len, int timeout) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = connect(fd, addr, len);
  if (rc != 0 && errno != EINPROGRESS) return -1;
  if (rc != 0) {
    pollfd p = {fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, timeout * 1000);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (n < 0) return -1;
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return -1;
    if (soerr != 0) {
      errno = soerr;
      return -1;
    }
  }
  if (fcntl(fd, F_SETFL, flags) != 0) return -1;
  timeval tv = {timeout, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return 0;
}

int openUnix(const string& path, int timeout) {
  sockaddr_un un;
  std::memset(&un, 0, sizeof un);
  if (path.length() <= 0 || path.length() >= static_cast<int>(sizeof un.sun_path)) return -1;
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.c_str(), path.length() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connectWithin(fd, reinterpret_cast<sockaddr*>(&un), sizeof un, timeout) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int openTcp(const string& address, int port, int timeout) {
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  socklen_t len;
  int family;
  sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
    family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
    family = AF_INET6;
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connectWithin(fd, reinterpret_cast<sockaddr*>(&ss), len, timeout) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The machine items a query keeps, installed for the machines decoded
// while its reply is read (the command reads one reply at a time).
class QueryDecodeFilter : public MvMachine::DecodeFilter {
 public:
  explicit QueryDecodeFilter(const mvr_query_handle* q) : q_(q) {
    table = &q_->keep_items;  // the verdicts keeps() reads
    if (q_->filtered) {
      saved_ = MvMachine::decode_filter;
      MvMachine::decode_filter = this;
    }
  }
  ~QueryDecodeFilter() override { remove(); }
  QueryDecodeFilter(const QueryDecodeFilter&) = delete;
  QueryDecodeFilter& operator=(const QueryDecodeFilter&) = delete;
  bool keeps(int spec) const override { return q_->keeps(spec); }
  void remove() {
    if (q_->filtered && MvMachine::decode_filter == this) MvMachine::decode_filter = saved_;
  }

 private:
  const mvr_query_handle* q_;
  const MvMachine::DecodeFilter* saved_ = nullptr;
};

// The machine items the cluster items read of each reported machine.
const int kClusterCountItems[] = {
    MV_VarConfigName,       MV_VarScheddRunsHere,    MV_VarScheddState,      MV_VarScheddTotalJobs,
    MV_VarScheddStarting,   MV_VarScheddIdle,        MV_VarScheddHeld,       MV_VarScheddPending,
    MV_VarScheddRemovePending, MV_VarScheddUnexpanded, MV_VarScheddRemoved,  MV_VarScheddCompleted,
    MV_VarScheddRunning,    MV_VarStartdRunsHere,    MV_VarStartdState,      MV_VarStartdRunning,
    MV_VarMachinePowerFlags,
};

// The label of the reference the query holds on each object it returns.
const char kQueryRef[] = "mvr_query_get_data";

void freeObjects(mvr_query_handle* q) {
  for (Element* e : q->objects) {
    if (e->type() == MV_ContextType) {
      static_cast<Context*>(e)->rel_ref(kQueryRef);
    } else {
      Element::discard(e);
    }
  }
  q->objects.clear();
  q->array.clear();
  q->admin_indicator = -1;
  q->energy_count = 0;
}

// The object kind a query's reply carries; -1 for any context.
int expectedKind(int type) {
  switch (type) {
    case MVR_REGIONS_QUERY: return MV_RegionType;
    case MVR_JOBS_QUERY: return MV_JobType;
    case MVR_MACHINES_QUERY:
    case MVR_ACROSS_SUPERNODE_QUERY:
    case MVR_SUPERNODE_QUERY: return MV_MachineType;
    case MVR_WLMSTAT_QUERY: return MV_WlmStatType;
    case MVR_CLUSTER_QUERY: return MV_ClusterType;
    case MVR_MACHINE_GROUP_QUERY: return MV_MachineGroupType;
    case MVR_JOBQ_SUMMARY_QUERY: return MV_JobSummaryType;
    default: return -1;
  }
}

int transactionOf(int type) {
  switch (type) {
    case MVR_REGIONS_QUERY: return QueryRegionsCmd;
    case MVR_JOBS_QUERY: return QueryJobsCmd;
    case MVR_MACHINES_QUERY:
    case MVR_ACROSS_SUPERNODE_QUERY:
    case MVR_SUPERNODE_QUERY: return QueryMachinesCmd;
    case MVR_WLMSTAT_QUERY: return QueryWlmStatCmd;
    case MVR_CLUSTER_QUERY: return QueryClustersCmd;
    case MVR_MACHINE_GROUP_QUERY: return QueryMachineGroupCmd;
    case MVR_JOBQ_SUMMARY_QUERY: return QueryJobQueueSummaryCmd;
    case MVR_ENERGYTAG_QUERY: return QueryEnergyTagCmd;
    default: return -1;
  }
}

// Copies a null-terminated word list into 'out'.
void copyWords(char** words, Vector<string>& out) {
  for (int i = 0; words != nullptr && words[i] != nullptr && i < QueryParms::MAX_LIST_ENTRIES; ++i) {
    out.insert(string(words[i]));
  }
}

// Whether filter 'f' is one that query 'type' takes.
int takesFilter(int type, int f) {
  switch (type) {
    case MVR_JOBS_QUERY:
      return f == MVR_QUERY_JOBID || f == MVR_QUERY_STEPID || f == MVR_QUERY_USER || f == MVR_QUERY_GROUP ||
             f == MVR_QUERY_CLASS || f == MVR_QUERY_HOST || f == MVR_QUERY_MEDIUM || f == MVR_QUERY_ALL;
    case MVR_MACHINES_QUERY:
    case MVR_MACHINE_GROUP_QUERY: return f == MVR_QUERY_HOST || f == MVR_QUERY_ALL;
    case MVR_CLUSTER_QUERY: return f == MVR_QUERY_ENERGY || f == MVR_QUERY_ALL;
    case MVR_JOBQ_SUMMARY_QUERY:
      return f == MVR_QUERY_USER || f == MVR_QUERY_CLASS || f == MVR_QUERY_GROUP || f == MVR_QUERY_ALL;
    case MVR_WLMSTAT_QUERY: return f == MVR_QUERY_STEPID;
    case MVR_ENERGYTAG_QUERY:
      return f == MVR_QUERY_USER || f == MVR_QUERY_ETAGNAME || f == MVR_QUERY_JOBID || f == MVR_QUERY_STEPID ||
             f == MVR_QUERY_ALL;
    default: return f == MVR_QUERY_ALL;
  }
}

// The machine a sink is handed while the reply is read into one machine
// in turn (ReusedMachine), and whether the sink gave it back
// (mvr_free_object) before it returned; the reading thread's own.
thread_local Element* lent_machine = nullptr;
thread_local bool lent_given_back = false;

// The machines of a filtered reply that a sink takes one at a time, read
// into one machine for as long as each sink gives it back: the reply makes
// and frees no machine a record. A machine the sink keeps is its own; the
// next record gets a machine of its own.
class ReusedMachine {
 public:
  ReusedMachine() = default;
  ~ReusedMachine() {
    lent_machine = nullptr;
    if (machine_ != nullptr) Element::discard(machine_);
  }
  ReusedMachine(const ReusedMachine&) = delete;
  ReusedMachine& operator=(const ReusedMachine&) = delete;
  bool usable() const { return reader_.usable(); }
  // Reads the body of a machine record; null on failure.
  Element* read(MvStream& s) {
    if (machine_ == nullptr) {
      Context* c = Context::allocate_context(MV_MachineType);
      machine_ = dynamic_cast<MvMachine*>(c);
      if (machine_ == nullptr) {
        if (c != nullptr) Element::discard(c);
        return nullptr;
      }
    }
    if (!reader_.read(s, *machine_)) {
      Element::discard(machine_);
      machine_ = nullptr;
      return nullptr;
    }
    return machine_;
  }
  // Hands the machine read last to 'sink'.
  void lend(const std::function<void(Element*)>& sink) {
    lent_machine = machine_;
    lent_given_back = false;
    sink(machine_);
    lent_machine = nullptr;
    if (!lent_given_back || machine_->display_ref() != 0) machine_ = nullptr;  // the sink's now
  }

 private:
  MvMachine::RecordReader reader_;
  MvMachine* machine_ = nullptr;
};

// Sends the request on 's' and reads the reply into 'q'. MVR_API_OK or
// MVR_API_COMM_ERROR (with the reason in 'why').
int converse(mvr_resmgr_handle* h, mvr_query_handle* q, MvStream& s, unsigned destination, int over_unix,
             string& why, const std::function<void(Element*)>* sink = nullptr) {
  RouteFlag_t word = makeRouteFlag(MV_XactAPI, destination, static_cast<unsigned>(q->number));
  Element* request = q->request;
  int ok = fwork::writeHeader(s, word) && s.route(request);
  // The credential: none over a Unix-domain socket (the kernel names the
  // user), a MUNGE credential over TCP when munged makes one.
  Element* cred = nullptr;
  if (!over_unix) {
    string text, reason;
    if (mvr_munge_encode(h->user, text, reason) == 0) {
      cred = Element::allocate_string(text);
    } else {
      // Said once a process: a command that asks many startds would
      // otherwise repeat it for each.
      static std::atomic<bool> said{false};
      dprintfx(said.exchange(true) ? D_DAEMON : D_ALWAYS,
               "No MUNGE credential for %s: %s; the request goes unverified.\n", h->user.c_str(), reason.c_str());
    }
  }
  ok = ok && s.route(cred);
  if (cred != nullptr) cred->deallocate();
  ok = ok && s.endofrecord(TRUE);
  if (!ok) {
    why = "cannot send the request";
    return MVR_API_COMM_ERROR;
  }

  s.decode();
  // A jobs reply may be a hundred megabytes: the socket is read ahead on a
  // thread of its own while it is decoded, up to the end of the reply.
  struct AheadOfJobs {
    MvStream& s;
    ~AheadOfJobs() { s.readAhead(0); }
  } ahead{s};
  if (q->type == MVR_JOBS_QUERY) s.readAhead(1);
  if (q->type == MVR_ENERGYTAG_QUERY) {
    int n = 0;
    if (!s.route(n)) {
      why = "cannot read the reply";
      return MVR_API_COMM_ERROR;
    }
    q->energy_count = n;
  }
  int kind = expectedKind(q->type);
  size_t taken = 0;
  // A sink's machines under a filter are read into one machine in turn.
  ReusedMachine reused;
  const bool reuse = sink != nullptr && kind == MV_MachineType && reused.usable();
  for (;;) {
    Element* e = nullptr;
    int element_kind = 0;
    if (!s.route(element_kind)) {
      why = "cannot read the reply";
      return MVR_API_COMM_ERROR;
    }
    if (reuse && element_kind == MV_MachineType) {
      e = reused.read(s);
      if (e == nullptr) {
        why = "cannot read the reply";
        return MVR_API_COMM_ERROR;
      }
      if (++taken > kMaxReplyObjects) {
        why = "the reply holds too many objects";
        return MVR_API_COMM_ERROR;
      }
      reused.lend(*sink);
      continue;
    }
    if (!Element::route_decode_kind(s, element_kind, e)) {
      why = "cannot read the reply";
      return MVR_API_COMM_ERROR;
    }
    if (e == nullptr) continue;  // a missing element carries nothing
    if (e->type() == MV_IntegerType) {
      int v = -1;
      e->to_int(v);
      e->deallocate();
      q->admin_indicator = v;
      break;
    }
    int keep = e->type() == MV_ContextType && (kind < 0 || e->sub_type() == kind);
    if (!keep) {
      Element::discard(e);
      continue;
    }
    if (++taken > kMaxReplyObjects) {
      Element::discard(e);
      why = "the reply holds too many objects";
      return MVR_API_COMM_ERROR;
    }
    if (sink != nullptr) {
      (*sink)(e);
      continue;
    }
    static_cast<Context*>(e)->get_ref(kQueryRef);
    q->objects.push_back(e);
  }
  return MVR_API_OK;
}

const char kLiveRef[] = "mvr_resmgr_handle live machines";

void releaseLive(mvr_resmgr_handle* h) {
  for (MvMachine* m : h->live) m->rel_ref(kLiveRef);
  h->live.clear();
  mvr_reset_live_counts(h);
}

const char* daemonName(int daemon) { return daemon == MVR_QUERY_STARTD ? "Morv_startd" : "Morv_resource_mgr"; }

}  // namespace

void mvr_set_comm_timeout(mvr_resmgr_handle_t* h, int seconds) {
  if (h != nullptr) h->timeout_sec = seconds > 0 ? seconds : 1;
}

namespace {
// What mvr_init_resmgr builds (mvr_set_model_scope); a command sets it once,
// before it opens the interface.
int model_scope = MVR_MODEL_FULL;
}  // namespace

void mvr_set_model_scope(int scope) { model_scope = scope == MVR_MODEL_CLUSTER ? MVR_MODEL_CLUSTER : MVR_MODEL_FULL; }

int mvr_init_resmgr(int version, mvr_resmgr_handle_t** handle, mvr_element_t** err) {
  if (handle == nullptr) return fail(err, MVR_API_ERROR, new MvError(SEVERROR, nullptr, "mvr_init_resmgr: no handle slot.\n"));
  *handle = nullptr;
  if (version != MVR_API_VERSION) {
    return fail(err, MVR_API_ERROR,
                new MvError(SEVERROR, nullptr, "The query interface version %d is not supported (%d is).\n", version,
                            static_cast<int>(MVR_API_VERSION)));
  }
  MvMachine::register_allocators();
  register_job_allocators();
  register_query_allocators();

  ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
  if (p == nullptr) p = new ResourceManagerApiProcess();
  p->init_userid();
  if (p->config() != 0) {
    MvError* e = p->takeError();
    delete p;
    return fail(err, MVR_API_ERROR, e != nullptr ? e : new MvError(SEVERROR, nullptr, "Cannot read the configuration.\n"));
  }
  const ConfigData* cfg = p->configData();
  SemaphoreConfig::lockConfigWrite(__PRETTY_FUNCTION__);
  // A command that asks the resource manager for every machine it shows
  // needs only the cluster-wide part, not an object per configured machine.
  mv_install_cluster(model_scope == MVR_MODEL_CLUSTER ? mv_load_cluster_model(cfg) : mv_load_model(cfg));
  SemaphoreConfig::unlockConfig(__PRETTY_FUNCTION__);

  mvr_resmgr_handle* h = new mvr_resmgr_handle();
  h->config = cfg;
  h->user = p->processEuidName;
  std::vector<string> resd = cfg->globalList("RESOURCE_MGR_LIST");
  if (!resd.empty()) {
    h->resmgr_host = resd[0];
    h->resmgr_address = cfg->getString(CFG_MACHINE, resd[0].c_str(), "address");
  }
  h->resmgr_port = static_cast<int>(cfg->globalInt("RESOURCE_MGR_STREAM_PORT", 9618));
  h->startd_port = static_cast<int>(cfg->globalInt("STARTD_STREAM_PORT", 9611));
  string comm = cfg->globalString("COMM");
  if (comm.length() > 0) h->unix_path = comm + "/" + MVR_RESMGR_SOCKET_NAME;
  p->setResourceManagerHost(h->resmgr_host);
  p->setCurrentResourceManager(h->resmgr_host);
  *handle = h;
  return MVR_API_OK;
}

int mvr_query_set(mvr_resmgr_handle_t* handle, mvr_query_handle_t** query, int type, int count,
                  mvr_query_filter* filters, mvr_element_t** err) {
  if (handle == nullptr || query == nullptr) {
    return fail(err, MVR_API_ERROR, new MvError(SEVERROR, nullptr, "mvr_query_set: the interface is not open.\n"));
  }
  int number = transactionOf(type);
  if (number < 0) {
    return fail(err, MVR_API_ERROR, new MvError(SEVERROR, nullptr, "mvr_query_set: unknown query type %d.\n", type));
  }
  if (count < 0 || (count > 0 && filters == nullptr)) {
    return fail(err, MVR_API_ERROR, new MvError(SEVERROR, nullptr, "mvr_query_set: bad filter list.\n"));
  }
  QueryParms* r = new QueryParms(CMD_FROM_USER);
  r->setName(handle->user);
  r->setUid(getuid());
  int flags = 0;
  int selecting = 0;
  for (int i = 0; i < count; ++i) {
    int f = filters[i].filter_type;
    if (!takesFilter(type, f)) {
      delete r;
      return fail(err, MVR_API_ERROR,
                  new MvError(SEVERROR, nullptr, "mvr_query_set: filter %d does not apply to query type %d.\n", f, type));
    }
    char** words = filters[i].filter_data;
    switch (f) {
      case MVR_QUERY_ALL: flags |= QUERY_ALL; selecting = 1; break;
      case MVR_QUERY_JOBID: flags |= QUERY_JOBID; copyWords(words, r->jobList()); selecting = 1; break;
      case MVR_QUERY_STEPID: flags |= QUERY_STEPID; copyWords(words, r->stepList()); selecting = 1; break;
      case MVR_QUERY_USER: flags |= QUERY_USER; copyWords(words, r->userList()); selecting = 1; break;
      case MVR_QUERY_GROUP: flags |= QUERY_GROUP; copyWords(words, r->groupList()); selecting = 1; break;
      case MVR_QUERY_CLASS: flags |= QUERY_CLASS; copyWords(words, r->classList()); selecting = 1; break;
      case MVR_QUERY_HOST: flags |= QUERY_HOST; copyWords(words, r->hostList()); selecting = 1; break;
      case MVR_QUERY_MEDIUM: flags |= QUERY_MEDIUM; break;
      case MVR_QUERY_ETAGNAME: flags |= QUERY_ETAGNAME; copyWords(words, r->etagList()); selecting = 1; break;
      case MVR_QUERY_ENERGY: flags |= QUERY_ENERGY; selecting = 1; break;
      default: break;
    }
  }
  // A query without a selecting filter asks for everything.
  if (!selecting) flags |= QUERY_ALL;
  r->setFlag(flags);

  mvr_query_handle* q = *query;
  if (q == nullptr) {
    q = new mvr_query_handle();
  } else {
    freeObjects(q);
    delete q->request;
  }
  q->type = type;
  q->number = number;
  q->request = r;
  q->filtered = 0;
  q->keep_items.clear();
  *query = q;
  return MVR_API_OK;
}

namespace {

int getData(mvr_resmgr_handle_t* handle, mvr_query_handle_t* q, int daemon, const char* host,
            mvr_element_t*** objects, mvr_element_t** err, const std::function<void(Element*)>* sink);

// Replaces the handle's reported machines with a fresh answer of the
// resource manager's machines query. For the cluster items only the counts
// and names are kept, besides the unavailable machines: each other machine
// is given back as soon as it is counted, so a large cluster is never held
// whole.
int fetchLive(mvr_resmgr_handle* h, int counts_only, mvr_element_t** err) {
  releaseLive(h);
  mvr_query_handle_t* mq = nullptr;
  int rc = mvr_query_set(h, &mq, MVR_MACHINES_QUERY, 0, nullptr, err);
  if (rc == MVR_API_OK && counts_only)
    mvr_query_decode_only(mq, kClusterCountItems, static_cast<int>(sizeof kClusterCountItems / sizeof(int)));
  std::function<void(Element*)> keep = [h, counts_only](Element* e) {
    MvMachine* m = dynamic_cast<MvMachine*>(e);
    if (m != nullptr && (!counts_only || mvr_count_live(h, m))) {
      m->get_ref(kLiveRef);
      h->live.push_back(m);
      return;
    }
    mvr_free_object(e);
  };
  if (rc == MVR_API_OK) rc = getData(h, mq, MVR_QUERY_RESOURCE_MANAGER, nullptr, nullptr, err, &keep);
  if (counts_only) h->live_counted = rc == MVR_API_OK ? 1 : 0;
  mvr_query_free_data(h, &mq, nullptr);
  return rc;
}

}  // namespace

int mvr_query_get_data(mvr_resmgr_handle_t* handle, mvr_query_handle_t* q, int daemon, const char* host,
                       mvr_element_t*** objects, mvr_element_t** err) {
  return getData(handle, q, daemon, host, objects, err, nullptr);
}

namespace {

// mvr_query_get_data; with a 'sink', each object of the reply is handed to
// it as it is read (the sink owns it) instead of being kept in 'q'.
int getData(mvr_resmgr_handle_t* handle, mvr_query_handle_t* q, int daemon, const char* host,
            mvr_element_t*** objects, mvr_element_t** err, const std::function<void(Element*)>* sink) {
  if (objects != nullptr) *objects = nullptr;
  if (handle == nullptr || q == nullptr || q->request == nullptr) {
    return fail(err, MVR_API_ERROR, new MvError(SEVERROR, nullptr, "mvr_query_get_data: no query defined.\n"));
  }
  freeObjects(q);
  int fd = -1;
  int over_unix = 0;
  unsigned destination;
  string target;
  int timeout = handle->timeout_sec;
  if (daemon == MVR_QUERY_STARTD) {
    if (host == nullptr || *host == '\0' || *host == '-') {
      return fail(err, MVR_API_ERROR, new MvError(SEVERROR, nullptr, "mvr_query_get_data: no startd host given.\n"));
    }
    const ConfigStanza* st = handle->config != nullptr ? handle->config->machineByName(host) : nullptr;
    if (st == nullptr) {
      return fail(err, MVR_API_ERROR,
                  new MvError(SEVERROR, nullptr, "mvr_query_get_data: %s is not a machine of the cluster.\n", host));
    }
    target = st->name();
    string address = handle->config->getString(CFG_MACHINE, st->name().c_str(), "address");
    destination = MV_XactStartd;
    fd = openTcp(address, handle->startd_port, timeout);
  } else if (daemon == MVR_QUERY_RESOURCE_MANAGER) {
    if (handle->resmgr_host.length() == 0) {
      return fail(err, MVR_API_ERROR,
                  new MvError(SEVERROR, nullptr, "The resource manager is not defined in the Morvane configuration file.\n"));
    }
    target = handle->resmgr_host;
    destination = MV_XactResd;
    // A command on the resource manager's host reaches it over its
    // Unix-domain socket; elsewhere the socket does not exist.
    if (handle->unix_path.length() > 0) fd = openUnix(handle->unix_path, timeout);
    if (fd >= 0) {
      over_unix = 1;
    } else {
      fd = openTcp(handle->resmgr_address, handle->resmgr_port, timeout);
    }
    // After a failover the manager serves from a later candidate of the
    // configured list: try them in order. The one that answers is asked
    // first from then on.
    if (fd < 0 && handle->config != nullptr) {
      int first_errno = errno;
      for (const string& c : handle->config->globalList("RESOURCE_MGR_LIST")) {
        if (c.length() == 0 || c.c_str()[0] == '-' || Machine::nameCompare(c, handle->resmgr_host) == 0) continue;
        string address = handle->config->getString(CFG_MACHINE, c.c_str(), "address");
        if (address.length() == 0) continue;
        fd = openTcp(address, handle->resmgr_port, timeout);
        if (fd >= 0) {
          target = c;
          handle->resmgr_host = c;
          handle->resmgr_address = address;
          break;
        }
      }
      if (fd < 0) errno = first_errno;  // the primary's failure is the one reported
    }
  } else {
    return fail(err, MVR_API_ERROR, new MvError(SEVERROR, nullptr, "mvr_query_get_data: unknown daemon %d.\n", daemon));
  }
  if (fd < 0) {
    int e = errno;
    return fail(err, MVR_API_COMM_ERROR,
                new MvError(SEVERROR, nullptr, "Cannot connect to %s on %s: %s\n", daemonName(daemon), target.c_str(),
                            strerror(e)));
  }
  MvStream* s = fwork::openStream(fd);
  // A reply may be megabytes long: read it in large pieces.
  if (s != nullptr) s->setBlockSizes(NetRecordStream::send_block_size(), kReplyBlockSize);
  string why;
  // The stream waits for each read at most this long; the process's own
  // bound, which other threads' streams read, is left alone.
  if (s != nullptr) s->setWaitInterval(timeout);
  QueryDecodeFilter filter(q);
  int rc = converse(handle, q, *s, destination, over_unix, why, sink);
  filter.remove();
  fwork::closeStream(s);
  if (rc != MVR_API_OK) {
    freeObjects(q);
    return fail(err, rc,
                new MvError(SEVERROR, nullptr, "Query of %s on %s failed: %s.\n", daemonName(daemon), target.c_str(),
                            why.c_str()));
  }
  if (daemon == MVR_QUERY_RESOURCE_MANAGER && ResourceManagerApiProcess::theResourceManagerApiProcess != nullptr)
    ResourceManagerApiProcess::theResourceManagerApiProcess->setCurrentResourceManager(target);
  if (daemon == MVR_QUERY_RESOURCE_MANAGER && (q->type == MVR_CLUSTER_QUERY || q->type == MVR_MACHINE_GROUP_QUERY)) {
    // The cluster and group items are counts over the reported machines,
    // which the resource manager sends only in a machines query.
    rc = fetchLive(handle, q->type == MVR_CLUSTER_QUERY, err);
    if (rc != MVR_API_OK) {
      freeObjects(q);
      return rc;
    }
  }
  if (!q->objects.empty()) {
    for (Element* e : q->objects) q->array.push_back(e);
    q->array.push_back(nullptr);
    if (objects != nullptr) *objects = q->array.data();
  }
  return MVR_API_OK;
}

}  // namespace

int mvr_query_get_each(mvr_resmgr_handle_t* handle, mvr_query_handle_t* q, int daemon, const char* host,
                       void (*take)(mvr_element_t* object, void* arg), void* arg, mvr_element_t** err) {
  if (take == nullptr) return fail(err, MVR_API_ERROR, new MvError(SEVERROR, nullptr, "mvr_query_get_each: no taker.\n"));
  std::function<void(Element*)> sink = [take, arg](Element* e) { take(static_cast<mvr_element_t*>(e), arg); };
  return getData(handle, q, daemon, host, nullptr, err, &sink);
}

int mvr_query_decode_only(mvr_query_handle_t* q, const int* items, int count) {
  if (q == nullptr || count < 0 || (count > 0 && items == nullptr)) return MVR_API_ERROR;
  q->keep_items.clear();
  for (int i = 0; i < count; ++i) {
    if (items[i] < 0) continue;
    size_t at = static_cast<size_t>(items[i]);
    if (at >= q->keep_items.size()) q->keep_items.resize(at + 1, false);
    q->keep_items[at] = true;
  }
  q->filtered = count > 0 ? 1 : 0;
  return MVR_API_OK;
}

void mvr_free_object(mvr_element_t* object) {
  // The machine a reply is read into, given back while its sink has it.
  if (object != nullptr && static_cast<Element*>(object) == lent_machine) {
    lent_given_back = true;
    return;
  }
  Element::discard(static_cast<Element*>(object));
}

int mvr_query_admin_indicator(mvr_query_handle_t* q) { return q != nullptr ? q->admin_indicator : -1; }

int mvr_query_energy_count(mvr_query_handle_t* q) { return q != nullptr ? q->energy_count : 0; }

int mvr_query_free_data(mvr_resmgr_handle_t*, mvr_query_handle_t** query, mvr_element_t**) {
  if (query == nullptr || *query == nullptr) return MVR_API_OK;
  freeObjects(*query);
  delete (*query)->request;
  delete *query;
  *query = nullptr;
  return MVR_API_OK;
}

int mvr_free_resmgr(mvr_resmgr_handle_t** handle, mvr_element_t**) {
  if (handle == nullptr || *handle == nullptr) return MVR_API_OK;
  releaseLive(*handle);
  delete *handle;
  *handle = nullptr;
  delete ResourceManagerApiProcess::theResourceManagerApiProcess;
  mv_unload_model();
  return MVR_API_OK;
}

int mvr_connect_tcp(const string& address, int port, int timeout) { return openTcp(address, port, timeout); }
