// The frame of the query service: UserCommand (request, identity, ending
// integer, step collection and job routing), the command table entries of
// the queries, and the source over the process's cluster model.
#include "resmgr/query_service.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "h/mvr_query_objects.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/semaphore_config.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/machine.h"
#include "lib/fwork/net_process.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/api/mvr_query_cred.h"

QuerySource* QuerySource::the_source = nullptr;

void QuerySource::listJobs(std::vector<Job*>& out, const char* label) {
  forEachListedJob([](Job* j, void* arg) { static_cast<std::vector<Job*>*>(arg)->push_back(j); }, &out, label);
}

void QuerySource::forEachListedJob(void (*fn)(Job*, void*), void* arg, const char* label) {
  // The references are taken during the walk, under the step tree's lock:
  // a job leaves the registry only after its steps left that tree under its
  // write lock, so the job of a step seen here is alive.
  struct Walk {
    void (*fn)(Job*, void*);
    void* arg;
    const char* label;
    Job* last;
  } walk{fn, arg, label, nullptr};
  forEachStep(
      [](Step* s, void* a) {
        Walk* w = static_cast<Walk*>(a);
        Job* j = s->getJob();
        if (j == nullptr || j == w->last) return;
        w->last = j;
        j->get_ref(w->label);
        w->fn(j, w->arg);
      },
      &walk);
}

namespace {

// Longest credential text a request may carry.
constexpr int kMaxCredentialLength = 4096;

// Send buffer of a query's reply.
constexpr int kReplyBlockSize = 256 << 10;

}  // namespace

UserCommand::UserCommand(MvStream& s, Machine* peer) : MvUserCommand(s, peer) {}

UserCommand::~UserCommand() {}

const char* UserCommand::peer_name() const { return peer != nullptr ? peer->getName().c_str() : "unknown"; }

void UserCommand::set_route_word(unsigned destination, int number) {
  stream->setRouteFlag(makeRouteFlag(MV_XactResd, destination, static_cast<unsigned>(number)));
}

void UserCommand::clear_route_word() { stream->setRouteFlag(0); }

int UserCommand::route_object(Element* e) {
  Element* const& ref = e;
  return stream->route(ref);
}

QueryParms* UserCommand::receive_request(const char* who) {
  register_query_allocators();
  stream->decode();
  QueryParms* q = new QueryParms(CMD_FROM_USER);
  Element* e = q;
  int ok = Element::route_decode(*stream, e);
  if (!ok || e != q) {
    dprintfx(D_ALWAYS, "%s cannot receive QueryParms.\n", who);
    if (e != q && e != nullptr) Element::discard(e);
    delete q;
    stream->skiprecord();
    // A peer that waits always gets an answer: the ending integer alone.
    stream->encode();
    send_ending_integer();
    return nullptr;
  }
  // The credential that follows the request: a text, or the missing
  // element over a Unix-domain socket. A request without one (an older
  // command) is answered as an unverified claim.
  string credential;
  int has_credential = 0;
  Element* c = nullptr;
  if (Element::route_decode(*stream, c) && c != nullptr) {
    if (c->type() == MV_StringType && c->to_string(credential) && credential.length() > 0 &&
        credential.length() <= kMaxCredentialLength) {
      has_credential = 1;
    }
    Element::discard(c);
  }
  stream->skiprecord();
  // The reply may be megabytes long: send it in large pieces. The asker
  // sends nothing more before the reply, so no input is buffered here.
  if (stream->kind() == NetRecordStream::SocketStream && stream->get_fd() >= 0)
    stream->setBlockSizes(kReplyBlockSize, NetRecordStream::recv_block_size());
  establish_identity(q, credential, has_credential);
  return q;
}

int UserCommand::accept_requesting_user(QueryParms* q) {
  QuerySource* src = source();
  MvCluster* c = src != nullptr ? src->cluster() : nullptr;
  int check = c != nullptr && c->get_cm_check_userid();
  if (src != nullptr) src->releaseCluster();
  if (!check || initialize_for_usercommand(q)) return 1;
  dprintfx(D_ALWAYS, "Error found processing Query command\n");
  stream->encode();
  send_ending_integer();
  return 0;
}

void UserCommand::establish_identity(QueryParms* q, const string& credential, int has_credential) {
  CmdUser = q->getName();
  verified = 0;
  verified_uid = uid_t(-1);
  stream->setCred(nullptr);
  if (CmdUser.length() == 0) return;
  uid_t uid;
  string name;
  if (mvr_peer_uid(stream->get_fd(), uid) == 0) {
    if (mvr_user_name(uid, name) == 0 && name == CmdUser) {
      record_identity(uid);
    } else {
      dprintfx(D_ALWAYS, "%s: local user %d claims to be %s; not verified.\n", __PRETTY_FUNCTION__,
               static_cast<int>(uid), CmdUser.c_str());
    }
    return;
  }
  if (!has_credential) return;
  string payload, why;
  if (mvr_munge_decode(credential, uid, payload, why) != 0) {
    dprintfx(D_ALWAYS, "%s: credential of %s from %s refused: %s\n", __PRETTY_FUNCTION__, CmdUser.c_str(),
             peer_name(), why.c_str());
    return;
  }
  if (payload == CmdUser && mvr_user_name(uid, name) == 0 && name == CmdUser) {
    record_identity(uid);
  } else {
    dprintfx(D_ALWAYS, "%s: credential of uid %d does not vouch for %s; not verified.\n", __PRETTY_FUNCTION__,
             static_cast<int>(uid), CmdUser.c_str());
  }
}

void UserCommand::record_identity(uid_t uid) {
  verified = 1;
  verified_uid = uid;
  // The connection keeps what its peer proved, with the group whose members
  // are security administrators under TRELVO.
  string admin_group;
  if (QuerySource* src = source()) {
    if (MvCluster* c = src->cluster()) admin_group = c->get_sec_admin_group();
    src->releaseCluster();
  }
  stream->setCred(new CredTrelvo(CmdUser, uid, admin_group));
}

int UserCommand::ending_value() {
  if (CmdUser.length() == 0) return 2;
  // Administrator rights rest on a verified identity only.
  if (!verified) return 0;
  QuerySource* src = source();
  MvCluster* c = src != nullptr ? src->cluster() : nullptr;
  if (c == nullptr) {
    if (src != nullptr) src->releaseCluster();
    return 0;
  }
  int value = 0;
  if (strcasecmp(c->get_sec_enablement().c_str(), "TRELVO") == 0) {
    CredTrelvo* cred = stream->getCred();
    value = cred != nullptr && cred->userInSecAdminGroup() ? 1 : 0;
  } else {
    Vector<string>& admins = c->get_administrator_list();
    for (int i = 0; i < admins.size(); ++i) {
      if (admins[i] == CmdUser) {
        value = 1;
        break;
      }
    }
  }
  src->releaseCluster();
  return value;
}

void UserCommand::send_ending_integer() {
  Element* e = Element::allocate_int(ending_value());
  stream->encode();
  if (!route_object(e)) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
  dprintfx(D_STREAM, "%s, fd = %d.\n", __PRETTY_FUNCTION__, stream->get_fd());
  if (!stream->endofrecord(TRUE)) dprintfx(D_ALWAYS, "Cannot send end of record\n");
  e->deallocate();
}

void UserCommand::release_refs(Vector<Step*>* steps) {
  for (int i = 0; i < steps->size(); ++i) (*steps)[i]->rel_ref("void UserCommand::release_refs(Vector<Step*>*)");
  steps->clear();
}

void UserCommand::scan_cmdsteplist(Vector<Step*>* steps) {
  static const char fn[] = "void UserCommand::scan_cmdsteplist(Vector<Step*>*)";
  if (CmdStepList.size() == 0) {
    dprintfx(D_ALWAYS, "No steps in the steplist\n");
    return;
  }
  QuerySource* src = source();
  for (int i = 0; i < CmdStepList.size(); ++i) {
    dprintfx(D_LOCK, "%s: Attempting to acquire read lock for global_steppath", fn);
    Step* s = src != nullptr ? src->findStep(CmdStepList[i], fn) : nullptr;
    dprintfx(D_LOCK, "%s: Acquired, and released read lock for global_steppath", fn);
    if (s == nullptr) {
      dprintfx(D_ALWAYS, "Step %s does not exist\n", CmdStepList[i].c_str());
      continue;
    }
    if (check_step(s)) {
      steps->insert(s);
    } else {
      s->rel_ref(fn);
    }
  }
}

void UserCommand::scan_cmdjoblist(Vector<Step*>* steps) {
  if (CmdJobList.size() == 0) {
    dprintfx(D_ALWAYS, "No jobs in the joblist\n");
    return;
  }
  QuerySource* src = source();
  for (int i = 0; i < CmdJobList.size(); ++i) {
    CmdStepFound = 0;
    std::vector<Step*> found;
    if (src != nullptr) src->scanSteps(found, CmdJobList[i], this);
    for (Step* s : found) steps->insert(s);
    if (CmdStepFound == 0) dprintfx(D_ALWAYS, "Job %s does not exist\n", CmdJobList[i].c_str());
  }
}

int UserCommand::route_joblist(Vector<Step*>* steps, int number) {
  std::vector<Job*> jobs;
  for (int i = 0; i < steps->size(); ++i) {
    Step* s = (*steps)[i];
    step_ids_list.insert(s->id());
    Job* j = s->getJob();
    if (j != nullptr && std::find(jobs.begin(), jobs.end(), j) == jobs.end()) jobs.push_back(j);
  }
  for (Job* j : jobs) {
    set_route_word(MV_XactCommand, number);
    int ok = route_job(j);
    clear_route_word();
    if (!ok) {
      dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
      step_ids_list.clear();
      return 0;
    }
  }
  step_ids_list.clear();
  return 1;
}

int UserCommand::route_job(Job* j) {
  // The job's own layout, carrying the steps this query selected.
  // The lock's name is made only for a trace that prints it.
  bool traced = dprintf_flag_is_set(D_LOCK) || dprintf_flag_is_set(D_LOCK_HISTORY);
  string jl = traced ? j->jobLockName() : string();
  const char* name = traced ? jl.c_str() : "Lock for Job";
  MV_READ_LOCK(j->jobLock(), name);
  int ok = j->routeSelected(*stream, [this](Step* s) { return enableRoute(s); });
  MV_RELEASE_LOCK(j->jobLock(), name);
  return ok;
}

void register_query_commands(CommandTable* t) {
  t->initCmd(QueryClustersCmd, "QueryClusters", CommandDriver<QueryClusters>::run);
  t->initCmd(QueryJobsCmd, "QueryJobs", CommandDriver<QueryJobs>::run);
  t->initCmd(QueryMachinesCmd, "QueryMachines", CommandDriver<QueryMachines>::run);
  t->initCmd(QueryRegionsCmd, "QueryRegions", CommandDriver<QueryRegions>::run);
  t->initCmd(QueryMachineGroupCmd, "QueryMachineGroup", CommandDriver<QueryMachineGroup>::run);
  t->initCmd(QueryJobQueueSummaryCmd, "QueryJobQueueSummary", CommandDriver<QueryJobQueueSummary>::run);
  t->initCmd(QueryEnergyTagCmd, "QueryEnergyTag", CommandDriver<QueryEnergyTags>::run);
}

// The source over the process's model.

namespace {

int defaultHeardFrom(MvMachine* m) { return (m->state_flags & 0x200) != 0; }

// The group names of the machines; members of one group mostly follow
// one another, so a name equal to the last one is not looked up again.
struct GroupNames {
  std::set<std::string> names;
  std::string last;
};

// One walk of the machine table: the names of the groups the machines'
// instances name into 'names', the machines of no configured group, each
// with a reference labelled 'label', into 'unlisted' (either may be null).
struct MachineWalk {
  GroupNames* names;
  std::vector<MvMachine*>* unlisted;
  const char* label;
};

// A machine's group instance is read under the machine's lock (taken after
// MachineSync): a startd update holds it while it moves the machine to
// another instance and gives the old one back. A filed instance's name
// does not change.
void collectMachineGroup(MvMachine* m, void* arg) {
  MachineWalk* w = static_cast<MachineWalk*>(arg);
  {
    string full;
    MV_READ_GUARD(m->machineLock(), m->lockTraceName(full));
    MvMachineGroupInstance* gi = m->get_machine_group_instance();
    if (gi != nullptr && gi->groupName().length() > 0) {
      if (w->names == nullptr) return;
      GroupNames* g = w->names;
      const char* name = gi->groupName().c_str();
      if (!g->last.empty() && g->last == name) return;
      g->last = name;
      g->names.insert(g->last);
      return;
    }
  }
  if (w->unlisted == nullptr) return;
  m->get_ref(w->label);
  w->unlisted->push_back(m);
}

std::string lowered(const std::string& s) {
  std::string k = s;
  for (char& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return k;
}

}  // namespace

int (*ModelQuerySource::heardFrom)(MvMachine* m) = defaultHeardFrom;

namespace {

// The groups of 'names' in index order (by name, letter case ignored), each
// with a reference labelled 'label'.
void groupsNamed(const GroupNames& names, std::vector<MvMachineGroup*>& out, const char* label) {
  std::vector<std::string> ordered(names.names.begin(), names.names.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const std::string& a, const std::string& b) { return lowered(a) < lowered(b); });
  MV_READ_GUARD(MvMachineGroup::MvMachineGroupSync, "MvMachineGroupSync");
  for (const std::string& n : ordered) {
    MvMachineGroup* g = MvMachineGroup::find_machine_group(n.c_str(), label);
    if (g != nullptr) out.push_back(g);
  }
}

}  // namespace

void ModelQuerySource::machineGroups(std::vector<MvMachineGroup*>& out, const char* label) {
  // The groups the machines' instances name.
  GroupNames names;
  MachineWalk w{&names, nullptr, label};
  MvMachine::walk_machines(collectMachineGroup, &w);
  groupsNamed(names, out, label);
}

void ModelQuerySource::unlistedMachines(std::vector<MvMachine*>& out, const char* label) {
  MachineWalk w{nullptr, &out, label};
  MvMachine::walk_machines(collectMachineGroup, &w);
}

void ModelQuerySource::machineGroupsAndUnlisted(std::vector<MvMachineGroup*>& groups,
                                                std::vector<MvMachine*>& unlisted, const char* label) {
  GroupNames names;
  MachineWalk w{&names, &unlisted, label};
  MvMachine::walk_machines(collectMachineGroup, &w);
  groupsNamed(names, groups, label);
}

int ModelQuerySource::machineEligible(MvMachine* m) { return m->isCurrent() && heardFrom(m); }

MvMachineGroup* ModelQuerySource::groupOfMachine(MvMachine* m, const char* label) {
  string group_name;
  string ln = m->lockName();
  MV_READ_LOCK(m->machineLock(), ln.c_str());
  MvMachineGroupInstance* gi = m->get_machine_group_instance();
  if (gi != nullptr) group_name = gi->groupName();
  MV_RELEASE_LOCK(m->machineLock(), ln.c_str());
  if (group_name.length() == 0) return nullptr;
  return MvMachineGroup::find_machine_group(group_name.c_str(), label);
}

namespace {

// The members a group's summary counts: those the queries may answer.
int countedMember(MvMachine* m, void* source) { return static_cast<QuerySource*>(source)->machineEligible(m); }

}  // namespace

void ModelQuerySource::consolidateGroup(MvMachineGroup* g) {
  if (g != nullptr) g->consolidate_machine_info(countedMember, this);
}

string ModelQuerySource::jobScheddHost(Job* j) { return j->jobManager(); }

// The job's and step's own fields, each read under its lock.
string ModelQuerySource::stepClass(Step* s) {
  string sl = s->stepLockName();
  MV_READ_LOCK(s->stepLock(), sl.c_str());
  string v = s->stepClass();
  MV_RELEASE_LOCK(s->stepLock(), sl.c_str());
  return v;
}

string ModelQuerySource::stepGroup(Step* s) {
  string sl = s->stepLockName();
  MV_READ_LOCK(s->stepLock(), sl.c_str());
  string v = s->group();
  MV_RELEASE_LOCK(s->stepLock(), sl.c_str());
  return v;
}

int ModelQuerySource::stepFlags(Step* s) {
  string sl = s->stepLockName();
  MV_READ_LOCK(s->stepLock(), sl.c_str());
  int v = s->flags();
  MV_RELEASE_LOCK(s->stepLock(), sl.c_str());
  return v;
}

string ModelQuerySource::jobUser(Job* j) {
  string jl = j->jobLockName();
  MV_READ_LOCK(j->jobLock(), jl.c_str());
  string v = j->owner();
  MV_RELEASE_LOCK(j->jobLock(), jl.c_str());
  return v;
}

MvCluster* ModelQuerySource::cluster() {
  SemaphoreConfig::lockConfigRead(__PRETTY_FUNCTION__);
  return MvConfig::this_cluster;
}

void ModelQuerySource::releaseCluster() { SemaphoreConfig::unlockConfig(__PRETTY_FUNCTION__); }

string ModelQuerySource::localMachineName() {
  NetProcess* p = MvNetProcess::theMvNetProcess;
  Machine* m = p != nullptr ? p->getLocalMachine() : nullptr;
  return m != nullptr ? m->getName() : string();
}
