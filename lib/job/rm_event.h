// Resource-manager events: what the resource manager tells registered
// external schedulers about the cluster, and the job events that job
// managers send it. Every kind is a class of its own with its object kind,
// made from a stream by the context factory (register_rm_event_allocators).
//
// Raising an event: make it with new, fill its payload, take the
// registration manager's lock ("scheduler_registrations") for write, hand
// it to SchedulerRegistrationManager::queueEvent, release the lock, and do
// not touch the event again: queueEvent takes it over.
//
// Not thread-safe: an event belongs to its producer until it is queued.
#ifndef MORV_LIB_JOB_RM_EVENT_H
#define MORV_LIB_JOB_RM_EVENT_H

#include <ctime>
#include <string>

#include "lib/config/mv_machine_router.h"
#include "lib/sdo/context.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class MvMachine;

enum mvr_event_type {
  MVR_JOB_ADD_EVENT = 0,
  MVR_JOB_DELETE_EVENT = 1,
  MVR_JOB_STEP_STATE_CHANGE_EVENT = 2,
  MVR_MACHINE_CONFIG_EVENT = 3,
  MVR_MACHINE_UPDATE_EVENT = 4,
  MVR_MACHINE_DOWN_EVENT = 5,
  MVR_RESOURCE_MGR_UP_EVENT = 6,
  MVR_RESOURCE_MGR_DOWN_EVENT = 7,
  MVR_JOB_MGR_UP_EVENT = 8,
  MVR_JOB_MGR_DOWN_EVENT = 9,
  MVR_ALL_JOBS_EVENT = 10,
  MVR_ALL_MACHINES_EVENT = 11,
  MVR_JOB_STEP_UPDATE_EVENT = 12,
  MVR_JOB_ID_CHANGE_EVENT = 13,
  MVR_MACHINE_UPDATE_ADAPTER_EVENT = 14,
  MVR_EVENT_TYPE_COUNT = 15
};

// "MVR_JOB_ADD_EVENT" and so on; "MVR_UNKNOWN_EVENT" for another value.
const char* mvr_event_type_name(int type);
// The object kind of an event kind, or -1.
int rm_event_object_kind(int type);

// Data items of the events.
#define MV_RM_ITEM(name, value) constexpr MV_Specification name = static_cast<MV_Specification>(value)
MV_RM_ITEM(MV_VarResourceManagerEvent_event_type, 145001);
MV_RM_ITEM(MV_VarResourceManagerEvent_job, 145002);
MV_RM_ITEM(MV_VarResourceManagerEvent_job_id, 145003);
MV_RM_ITEM(MV_VarResourceManagerEvent_step_id, 145004);
MV_RM_ITEM(MV_VarResourceManagerEvent_new_state, 145005);
MV_RM_ITEM(MV_VarResourceManagerEvent_machine, 145006);
MV_RM_ITEM(MV_VarResourceManagerEvent_machine_name, 145007);
MV_RM_ITEM(MV_VarResourceManagerEvent_rejecting_machine, 145008);
MV_RM_ITEM(MV_VarResourceManagerEvent_object_count, 145009);
MV_RM_ITEM(MV_VarResourceManagerEvent_step, 145010);
MV_RM_ITEM(MV_VarResourceManagerEvent_usage, 145011);
MV_RM_ITEM(MV_VarResourceManagerEvent_old_job_id, 145012);
MV_RM_ITEM(MV_VarResourceManagerEvent_new_job_id, 145013);
MV_RM_ITEM(MV_VarResourceManagerEvent_new_job_mgr, 145014);
MV_RM_ITEM(MV_VarResourceManagerEvent_old_step_list, 145015);
MV_RM_ITEM(MV_VarResourceManagerEvent_new_step_list, 145016);
MV_RM_ITEM(MV_VarResourceManagerEvent_job_state_flag, 145017);
#undef MV_RM_ITEM

class RmEvent : public Context {
 public:
  explicit RmEvent(mvr_event_type t) : event_type(t) {}
  ~RmEvent() override {}

  MV_Type type() const override { return MV_ContextType; }
  mvr_event_type eventType() const { return event_type; }
  // The one registration the event is for; empty for every registration.
  const string& schedulerId() const { return scheduler_id; }
  void schedulerId(const string& id) { scheduler_id = id; }

  // The kind item first, then the kind's payload items.
  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;
  // The compact form: the kind and the payload, the same items.
  int routeFastPath(MvStream& s) override;

  // Encodes the event once, before it is queued, into the bytes that
  // MvStream::route writes for it to a scheduler (its kind and body), so
  // that every scheduler's transaction sends those bytes and none encodes
  // the event again. The producer calls it while the event is still its
  // own, holding no lock the encoding takes (a machine event takes each
  // machine's read lock). 1 when encoded; 0 on a failure (logged), and the
  // senders then encode the event themselves.
  int encodeOnce();
  // The bytes encodeOnce() made; empty before, or when it failed. Read
  // only once the event is queued, by any number of senders at once.
  const std::string& encodedBytes() const { return encoded_; }

 protected:
  // The payload items of the kind; base: none.
  virtual int encodePayload(MvStream&) { return 1; }

  mvr_event_type event_type;
  string scheduler_id;

 private:
  std::string encoded_;
};

// Events whose payload is one string.
class StringRmEvent : public RmEvent {
 public:
  StringRmEvent(mvr_event_type t, MV_Specification item) : RmEvent(t), item_(item) {}
  const string& value() const { return value_; }
  void value(const string& v) { value_ = v; }
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 protected:
  int encodePayload(MvStream& s) override { return route_variable(s, item_); }
  MV_Specification item_;
  string value_;
};

// Events whose payload is one context (a job or a step), held with a
// reference.
class ObjectRmEvent : public RmEvent {
 public:
  ObjectRmEvent(mvr_event_type t, MV_Specification item) : RmEvent(t), item_(item) {}
  ~ObjectRmEvent() override { object(nullptr); }
  Context* object() const { return object_; }
  // Holds 'c' (may be null) with a reference, releasing the previous one.
  void object(Context* c);
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 protected:
  int encodePayload(MvStream& s) override;
  MV_Specification item_;
  Context* object_ = nullptr;
};

// Events whose payload is a machine router.
class MachineRmEvent : public RmEvent {
 public:
  explicit MachineRmEvent(mvr_event_type t) : RmEvent(t) {}
  MachineRouter& machineRouter() { return router; }
  int decode(MV_Specification spec, MvStream& s) override;

 protected:
  int encodePayload(MvStream& s) override;
  MachineRouter router;
};

class AddJobRmEvent : public ObjectRmEvent {
 public:
  AddJobRmEvent() : ObjectRmEvent(MVR_JOB_ADD_EVENT, MV_VarResourceManagerEvent_job) {}
  MV_Type sub_type() const override { return MV_ResourceManagerAddJobEventType; }
  const char* type_name() const override { return "AddJobRmEvent"; }
  static Context* createNew() { return new AddJobRmEvent(); }
};

class DeleteJobRmEvent : public StringRmEvent {
 public:
  DeleteJobRmEvent() : StringRmEvent(MVR_JOB_DELETE_EVENT, MV_VarResourceManagerEvent_job_id) {}
  MV_Type sub_type() const override { return MV_ResourceManagerDeleteJobEventType; }
  const char* type_name() const override { return "DeleteJobRmEvent"; }
  static Context* createNew() { return new DeleteJobRmEvent(); }
  const string& jobId() const { return value_; }
  void jobId(const string& v) { value_ = v; }
};

// A step's new state: the step, the state and its flags, the machine that
// rejected it (if any).
class JobStateChangeRmEvent : public RmEvent {
 public:
  JobStateChangeRmEvent() : RmEvent(MVR_JOB_STEP_STATE_CHANGE_EVENT) {}
  MV_Type sub_type() const override { return MV_ResourceManagerJobStateChangeEventType; }
  const char* type_name() const override { return "JobStateChangeRmEvent"; }
  static Context* createNew() { return new JobStateChangeRmEvent(); }
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

  string step_id;
  int new_state = 0;
  int job_state_flag = 0;
  string rejecting_machine;

 protected:
  int encodePayload(MvStream& s) override;
};

class MachineConfigRmEvent : public MachineRmEvent {
 public:
  MachineConfigRmEvent() : MachineRmEvent(MVR_MACHINE_CONFIG_EVENT) {}
  MV_Type sub_type() const override { return MV_ResourceManagerMachineConfigEventType; }
  const char* type_name() const override { return "MachineConfigRmEvent"; }
  static Context* createNew() { return new MachineConfigRmEvent(); }
};

class MachineUpdateRmEvent : public MachineRmEvent {
 public:
  MachineUpdateRmEvent() : MachineRmEvent(MVR_MACHINE_UPDATE_EVENT) {}
  MV_Type sub_type() const override { return MV_ResourceManagerMachineUpdateEventType; }
  const char* type_name() const override { return "MachineUpdateRmEvent"; }
  static Context* createNew() { return new MachineUpdateRmEvent(); }
};

class MachineDownRmEvent : public StringRmEvent {
 public:
  MachineDownRmEvent() : StringRmEvent(MVR_MACHINE_DOWN_EVENT, MV_VarResourceManagerEvent_machine_name) {}
  MV_Type sub_type() const override { return MV_ResourceManagerMachineDownEventType; }
  const char* type_name() const override { return "MachineDownRmEvent"; }
  static Context* createNew() { return new MachineDownRmEvent(); }
  const string& machineName() const { return value_; }
  void machineName(const string& v) { value_ = v; }
};

class ResourceManagerUpRmEvent : public RmEvent {
 public:
  ResourceManagerUpRmEvent() : RmEvent(MVR_RESOURCE_MGR_UP_EVENT) {}
  MV_Type sub_type() const override { return MV_ResourceManagerUpEventType; }
  const char* type_name() const override { return "ResourceManagerUpRmEvent"; }
  static Context* createNew() { return new ResourceManagerUpRmEvent(); }
};

class ResourceManagerDownRmEvent : public RmEvent {
 public:
  ResourceManagerDownRmEvent() : RmEvent(MVR_RESOURCE_MGR_DOWN_EVENT) {}
  MV_Type sub_type() const override { return MV_ResourceManagerDownEventType; }
  const char* type_name() const override { return "ResourceManagerDownRmEvent"; }
  static Context* createNew() { return new ResourceManagerDownRmEvent(); }
};

class JobMgrUpRmEvent : public StringRmEvent {
 public:
  JobMgrUpRmEvent() : StringRmEvent(MVR_JOB_MGR_UP_EVENT, MV_VarResourceManagerEvent_machine_name) {}
  MV_Type sub_type() const override { return MV_ResourceManagerJobMgrUpEventType; }
  const char* type_name() const override { return "JobMgrUpRmEvent"; }
  static Context* createNew() { return new JobMgrUpRmEvent(); }
  const string& machineName() const { return value_; }
  void machineName(const string& v) { value_ = v; }
};

class JobMgrDownRmEvent : public StringRmEvent {
 public:
  JobMgrDownRmEvent() : StringRmEvent(MVR_JOB_MGR_DOWN_EVENT, MV_VarResourceManagerEvent_machine_name) {}
  MV_Type sub_type() const override { return MV_ResourceManagerJobMgrDownEventType; }
  const char* type_name() const override { return "JobMgrDownRmEvent"; }
  static Context* createNew() { return new JobMgrDownRmEvent(); }
  const string& machineName() const { return value_; }
  void machineName(const string& v) { value_ = v; }
};

// Every job of a job manager, each held with a reference.
class AllJobsRmEvent : public RmEvent {
 public:
  enum { MAX_JOBS = 1000000 };
  AllJobsRmEvent() : RmEvent(MVR_ALL_JOBS_EVENT) {}
  ~AllJobsRmEvent() override { clearJobs(); }
  MV_Type sub_type() const override { return MV_ResourceManagerAllJobsEventType; }
  const char* type_name() const override { return "AllJobsRmEvent"; }
  static Context* createNew() { return new AllJobsRmEvent(); }
  void addJob(Context* job);
  void clearJobs();
  Vector<Context*>& jobs() { return job_list; }
  int decode(MV_Specification spec, MvStream& s) override;

 protected:
  int encodePayload(MvStream& s) override;
  Vector<Context*> job_list;  // referenced
};

class AllMachinesRmEvent : public MachineRmEvent {
 public:
  AllMachinesRmEvent() : MachineRmEvent(MVR_ALL_MACHINES_EVENT) {}
  MV_Type sub_type() const override { return MV_ResourceManagerAllMachinesEventType; }
  const char* type_name() const override { return "AllMachinesRmEvent"; }
  static Context* createNew() { return new AllMachinesRmEvent(); }
  void addMachine(MvMachine* m) { router.addHost(m); }
};

class UpdateStepRmEvent : public ObjectRmEvent {
 public:
  UpdateStepRmEvent() : ObjectRmEvent(MVR_JOB_STEP_UPDATE_EVENT, MV_VarResourceManagerEvent_step) {}
  MV_Type sub_type() const override { return MV_ResourceManagerUpdateStepEventType; }
  const char* type_name() const override { return "UpdateStepRmEvent"; }
  static Context* createNew() { return new UpdateStepRmEvent(); }
};

class JobIdChangedRmEvent : public RmEvent {
 public:
  JobIdChangedRmEvent() : RmEvent(MVR_JOB_ID_CHANGE_EVENT) {}
  MV_Type sub_type() const override { return MV_ResourceManagerJobIdChangeEventType; }
  const char* type_name() const override { return "JobIdChangedRmEvent"; }
  static Context* createNew() { return new JobIdChangedRmEvent(); }
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

  string old_job_id;
  string new_job_id;
  string new_job_mgr;
  Vector<string> old_step_list;
  Vector<string> new_step_list;

 protected:
  int encodePayload(MvStream& s) override;
};

class MachineUpdateAdapterRmEvent : public MachineRmEvent {
 public:
  MachineUpdateAdapterRmEvent() : MachineRmEvent(MVR_MACHINE_UPDATE_ADAPTER_EVENT) {}
  MV_Type sub_type() const override { return MV_ResourceManagerUpdateAdapterEventType; }
  const char* type_name() const override { return "MachineUpdateAdapterRmEvent"; }
  static Context* createNew() { return new MachineUpdateAdapterRmEvent(); }
};

// A new event of kind 'type' by its default constructor; null for an
// unknown kind.
RmEvent* create_rm_event(int type);
// Registers every event class's createNew with the process's context
// factory. Called once at start-up.
void register_rm_event_allocators();

// The interface form of events (the resource-manager interface of the
// query library). Every pointer in it is malloc memory.
typedef int mvr_step_state;
struct rusage64;

struct mvr_event {
  mvr_event_type event_type;
  void* event_data;
};

struct mvr_state_change_event_data {
  mvr_step_state job_step_state;
  unsigned int job_step_state_flags;
  char* job_step_id;
  char* rejecting_machine;
  rusage64* job_step_usage;
  time_t completion_date;
  int completion_code;
};

struct mvr_jobid_change_event_data {
  char* old_job_id;
  char* new_job_id;
  char* new_job_mgr;
  char** oldSteplist;  // null-terminated
  char** newSteplist;
};

// Frees an interface form (the record itself is malloc memory) and sets
// '*event' to null. The data of kinds 1, 5, 8 and 9 is one malloc text; of
// kinds 2 and 13 the records above, all malloc; of kind 10 a malloc,
// null-terminated array of job objects; of the other kinds with data one
// object (a job, a step, a machine). Every object is a Context held with one
// reference, which is given back.
void freeEventData(mvr_event** event);

#endif  // MORV_LIB_JOB_RM_EVENT_H
