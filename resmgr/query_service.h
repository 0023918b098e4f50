// The resource manager's query service: the inbound transactions that
// answer the status commands (jobs 31, job queue summary 231, machines 32,
// machine groups 230, clusters 18, regions 207, energy tags 247) and their
// common base UserCommand. A query decodes one QueryParms request, selects
// objects, and answers with one record: the objects, then the ending
// integer (2 no user name, 1 verified administrator, 0 otherwise) and the
// end of record. Byte forms: doc/query-protocol.md.
//
// What a query reads of the daemon (its machine groups, its job and step
// registry, its cluster object, its energy tags) comes through a
// QuerySource, so that the queries run the same against the daemon and
// against the fakes of the tests. The daemon installs its source once at
// start-up (QuerySource::install).
//
// Thread-safety: a query object belongs to the thread that runs it. The
// queries other than the cluster query give up the process-wide thread
// control and rely on the source's locks; no lock is held while a reply is
// written.
#ifndef MORV_RESMGR_QUERY_SERVICE_H
#define MORV_RESMGR_QUERY_SERVICE_H

#include <sys/types.h>

#include <memory>
#include <vector>

#include "lib/api/common/mv_user_command.h"
#include "lib/api/common/query_parms.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class CommandTable;
class Context;
class Element;
class Job;
class JobSummary;
class MvCluster;
class MvMachine;
class MvMachineGroup;
class MvRegion;
class Step;
class UserCommand;

// The daemon's data as the queries see it. Every object handed out with a
// reference is given back by the query with rel_ref(label).
class QuerySource {
 public:
  virtual ~QuerySource() {}

  // Machines and groups.
  // Every machine group in index order (by name), each with a reference
  // labelled 'label', collected under MvMachineGroupSync held for read.
  virtual void machineGroups(std::vector<MvMachineGroup*>& out, const char* label) = 0;
  // Whether a machine may be answered: still configured and heard from
  // since the daemon started. The caller holds the machine's lock for read.
  virtual int machineEligible(MvMachine* m) = 0;
  // The group a machine belongs to, with a reference, or null.
  virtual MvMachineGroup* groupOfMachine(MvMachine* m, const char* label) = 0;
  // The machines that belong to no configured group (the generated
  // group of the unlisted machines), in table order, each with a
  // reference labelled 'label'.
  virtual void unlistedMachines(std::vector<MvMachine*>& /*out*/, const char* /*label*/) {}
  // Both lists at once, as machineGroups and unlistedMachines give them
  // (a source may find both in one look at each machine).
  virtual void machineGroupsAndUnlisted(std::vector<MvMachineGroup*>& groups, std::vector<MvMachine*>& unlisted,
                                        const char* label) {
    machineGroups(groups, label);
    unlistedMachines(unlisted, label);
  }
  // Refreshes the group's summary of its members, counting those that may
  // be answered. The group takes its own lock for write while it counts,
  // so the caller holds no lock of the group or of a machine.
  virtual void consolidateGroup(MvMachineGroup*) {}

  // The job and step registry.
  // Every step in key order with a reference each, listed under the step
  // tree's read lock.
  virtual void listSteps(std::vector<Step*>& out, const char* label) = 0;
  // The jobs of the steps in key order, each once per run of its steps
  // (a job whose steps follow one another is listed once), each with a
  // reference labelled 'label'. A step without a job is left out. One walk
  // of forEachStep: one lock take and one reference per job.
  void listJobs(std::vector<Job*>& out, const char* label);
  // The same walk, handing each job (with its reference, now the
  // callee's) to 'fn' as it is found, under the step tree's read lock:
  // 'fn' must not wait for anything a writer of the registry may hold.
  void forEachListedJob(void (*fn)(Job*, void*), void* arg, const char* label);
  // Calls fn for every step in key order under the step tree's read lock,
  // without references.
  virtual void forEachStep(void (*fn)(Step*, void*), void* arg) = 0;
  // How many steps the registry holds now (a hint of a reply's length;
  // 0 when unknown).
  virtual size_t stepCount() { return 0; }
  // The step of that identifier with a reference, or null.
  virtual Step* findStep(const string& id, const char* label) = 0;
  // Appends the steps of job 'id' that q->check_step accepts, each with a
  // reference (ResMgrDaemon::scan_steps).
  virtual void scanSteps(std::vector<Step*>& out, const string& id, UserCommand* q) = 0;
  // What the filters and the summary read of a step and its job.
  virtual string stepClass(Step* s) = 0;
  virtual string stepGroup(Step* s) = 0;
  virtual int stepFlags(Step* s) = 0;
  virtual string jobUser(Job* j) = 0;
  virtual string jobScheddHost(Job* j) = 0;

  // The cluster. The object is valid while the caller holds the
  // configuration lock for read (cluster() takes it; releaseCluster()
  // gives it back). Null when there is none.
  virtual MvCluster* cluster() = 0;
  virtual void releaseCluster() {}
  // The name of the resource manager's own machine.
  virtual string localMachineName() = 0;

  // Energy tags: new records that nobody references yet; the query routes
  // them and then deletes them. Empty on any failure.
  virtual void readAllETags(std::vector<Context*>& out) = 0;
  virtual void readETags(const Vector<string>& users, const Vector<string>& tags, const Vector<string>& ids,
                         std::vector<Context*>& out) = 0;

  // The source the queries of this process use: the one installed, else
  // the resource manager's own once its process object exists, else null.
  static QuerySource* current();
  // Installs 's' (not owned; it must outlive every query).
  static void install(QuerySource* s) { the_source = s; }

 private:
  static QuerySource* the_source;
};

// The base of the queries: the selection lists of a request, the identity
// of the requester, the ending integer, and the collection and routing of
// job steps.
class UserCommand : public MvUserCommand {
 public:
  UserCommand(MvStream& s, Machine* peer);
  ~UserCommand() override;

  // Whether a step is to be selected; the base accepts every step.
  virtual int check_step(Step*) { return 1; }

  // Routes the ending integer and ends the record (flushing); failures are
  // logged only.
  void send_ending_integer();
  // The value send_ending_integer routes (see the class comment).
  int ending_value();

  // Step collection (each appended step carries one reference).
  void release_refs(Vector<Step*>* steps);
  void scan_cmdsteplist(Vector<Step*>* steps);
  void scan_cmdjoblist(Vector<Step*>* steps);
  // Routes each distinct job of the steps once, in the order of its first
  // step, under the transaction number 'number'. 1 when all were sent, 0
  // at the first failure.
  int route_joblist(Vector<Step*>* steps, int number);
  // Routes one job as Job::encode lays it out, with only the steps that
  // enableRoute accepts, under the job's lock and each step's lock held
  // for read. Non-zero on success.
  int route_job(Job* j);

  // Selection lists of the request.
  Vector<string> CmdUserList{0, 5};
  Vector<string> CmdHostList{0, 5};
  Vector<string> CmdStepList{0, 5};
  Vector<string> CmdJobList{0, 5};
  Vector<string> CmdGroupList{0, 5};
  Vector<string> CmdClassList{0, 5};
  Vector<string> CmdReservationList{0, 5};
  Vector<string> CmdPartitionList{0, 5};
  Vector<string> CmdBasePartitionList{0, 5};
  Vector<string> step_ids_list{0, 5};
  Vector<string> CmdDataList{0, 5};
  Vector<int> CmdOpList{0, 5};
  Vector<string> CmdETagList{0, 5};
  int CmdT = 0;
  int CmdValue = 0;
  int CmdStepFound = 0;
  int check_host = 0;
  Vector<Element*> CmdElemList{0, 5};  // not owned

  // Who asks: set by receive_request. 'verified' is 1 when the kernel
  // (Unix-domain socket) or munged vouched that the request comes from
  // the user CmdUser names.
  int verified = 0;
  uid_t verified_uid = uid_t(-1);

 protected:
  // Decodes the request (a QueryParms, then the optional credential
  // element) into a new QueryParms and establishes who asks. Returns the
  // request, or null (logged with 'who') when it cannot be decoded; the
  // stream is then at the end of the request record either way, and a
  // request that cannot be decoded has been answered with the ending
  // integer alone.
  QueryParms* receive_request(const char* who);
  // The check of the requesting user that the job queries make: when the
  // cluster checks user ids, a request whose user is not a user of this
  // host is answered with the ending integer alone and 0 is returned (the
  // caller deletes the request and ends); else 1.
  int accept_requesting_user(QueryParms* q);
  // Sets the stream's transaction word: origin resource manager, the
  // destination kind and the number.
  void set_route_word(unsigned destination, int number);
  void clear_route_word();
  // Routes one object; non-zero on success.
  int route_object(Element* e);
  // The name of the peer machine, for log lines.
  const char* peer_name() const;
  QuerySource* source() const { return QuerySource::current(); }

 private:
  void establish_identity(QueryParms* q, const string& credential, int has_credential);
  // Marks the asker as verified as 'uid' and gives the connection its
  // credential (NetRecordStream::getCred).
  void record_identity(uid_t uid);
};

// The queries (one class per transaction). Each decodes its request,
// selects and answers as its comment says.

// 32: machines, by QUERY_ALL or by name (QUERY_HOST, with "others").
class QueryMachines : public UserCommand {
 public:
  QueryMachines(MvStream& s, Machine* peer) : UserCommand(s, peer) {}
  void set_thread_control() override;
  void do_command() override;
  int enableRoute(Element* e) override;
  // Replies of this many machines or more are encoded by helper threads
  // (a test raises it to compare with one thread's reply).
  static size_t parallel_from;
};

// 230: machine groups, by QUERY_ALL or by name (a machine's name selects
// its group).
class QueryMachineGroup : public UserCommand {
 public:
  QueryMachineGroup(MvStream& s, Machine* peer) : UserCommand(s, peer) {}
  void set_thread_control() override;
  void do_command() override;
  int enableRoute(Element* e) override;
};

// 31: jobs with their selected steps.
class QueryJobs : public UserCommand {
 public:
  QueryJobs(MvStream& s, Machine* peer) : UserCommand(s, peer) {}
  ~QueryJobs() override;
  int enableRoute(Element* e) override;
  void set_thread_control() override;
  void* specificationVector() override;
  void do_command() override;
  int validateFailure() override;
  int check_step(Step* s) override;
  int check_job(Job* j);
  // check_job when no step filter applies: marks a step found when the
  // job has one, without visiting the others; 1.
  int markJobSteps(Job* j);

  // A whole-queue reply of at least this many jobs is encoded by helper
  // threads while the walk over the steps goes on (tests lower it).
  static size_t parallel_from;

  QueryParms* QObjPtr = nullptr;
};

// 231: step counts by state, in one total record or per user, class or
// group.
class QueryJobQueueSummary : public UserCommand {
 public:
  QueryJobQueueSummary(MvStream& s, Machine* peer) : UserCommand(s, peer) {}
  ~QueryJobQueueSummary() override;
  void set_thread_control() override;
  void* specificationVector() override;
  void do_command() override;
  // Adds 'step' to one counter of 'record' by its state and flags.
  void update_job_summary(JobSummary* record, Step* step);

  QueryParms* QObjPtr = nullptr;
};

// 18: the local cluster or its energy coefficients. Runs holding the
// process-wide thread control.
class QueryClusters : public UserCommand {
 public:
  QueryClusters(MvStream& s, Machine* peer) : UserCommand(s, peer) {}
  void do_command() override;
};

// 207: every region of the cluster.
class QueryRegions : public UserCommand {
 public:
  QueryRegions(MvStream& s, Machine* peer) : UserCommand(s, peer) {}
  void set_thread_control() override;
  void do_command() override;
};

// 247: the energy tags, after their count (or -2 when energy awareness is
// off).
class QueryEnergyTags : public UserCommand {
 public:
  QueryEnergyTags(MvStream& s, Machine* peer) : UserCommand(s, peer) {}
  ~QueryEnergyTags() override;
  void set_thread_control() override;
  void* specificationVector() override;
  void do_command() override;
  int validateFailure() override;

  QueryParms* QObjPtr = nullptr;
};

// The step flags the summary reads.
enum QueryStepFlags {
  FLAG_JOB_USER_EXITS_OK = 0x1,
  FLAG_MOVE_JOB_HOLD = 0x2,
  FLAG_SYSTEM_HOLD = 0x8,
  FLAG_USER_HOLD = 0x10,
  FLAG_MODIFY_HOLD = 0x8000,
};

// Fills the query slots of a command table (18, 31, 32, 207, 230, 231,
// 247) with their names and drivers.
void register_query_commands(CommandTable* table);

class ResMgrDaemon;
// The resource manager's own source (its machines, job and step registry
// and cluster); the daemon owns it.
std::unique_ptr<QuerySource> newResMgrQuerySource(ResMgrDaemon& daemon);
// Installs the daemon's own source. Optional: without an installed source
// the queries use the daemon's own as soon as the daemon exists.
void install_resmgr_query_source(ResMgrDaemon& daemon);

// A QuerySource over the process's cluster model: the machine and group
// tables, MvConfig::this_cluster under the configuration lock, and a job
// registry the daemon hands in through the hooks below (none: no steps).
class ModelQuerySource : public QuerySource {
 public:
  ModelQuerySource() {}
  void machineGroups(std::vector<MvMachineGroup*>& out, const char* label) override;
  void unlistedMachines(std::vector<MvMachine*>& out, const char* label) override;
  void machineGroupsAndUnlisted(std::vector<MvMachineGroup*>& groups, std::vector<MvMachine*>& unlisted,
                                const char* label) override;
  int machineEligible(MvMachine* m) override;
  MvMachineGroup* groupOfMachine(MvMachine* m, const char* label) override;
  void consolidateGroup(MvMachineGroup* g) override;
  void listSteps(std::vector<Step*>&, const char*) override {}
  void forEachStep(void (*)(Step*, void*), void*) override {}
  Step* findStep(const string&, const char*) override { return nullptr; }
  void scanSteps(std::vector<Step*>&, const string&, UserCommand*) override {}
  string stepClass(Step* s) override;
  string stepGroup(Step* s) override;
  int stepFlags(Step* s) override;
  string jobUser(Job* j) override;
  string jobScheddHost(Job* j) override;
  MvCluster* cluster() override;
  void releaseCluster() override;
  string localMachineName() override;
  void readAllETags(std::vector<Context*>&) override {}
  void readETags(const Vector<string>&, const Vector<string>&, const Vector<string>&,
                 std::vector<Context*>&) override {}

  // Whether a machine has reported since the start of the daemon; the
  // daemon installs the test of its own machine class (the resource
  // manager's RESD_HEARD_FROM). The default reads the model's state flags.
  static int (*heardFrom)(MvMachine* m);
};

#endif  // MORV_RESMGR_QUERY_SERVICE_H
