// Jobs of the simulated users (see sim_workload.h).
#include "bench/cluster_sim/sim_workload.h"

#include "lib/job/job.h"
#include "lib/job/step_vars.h"
#include "lib/util/vector.h"

namespace {

// Builds jobs and steps whose content follows from the schedd name and job number alone, with
// state and times passed in by the caller. The number picks a row of the user table, and simJob
// and simStep both look it up, so a job and its steps agree on owner and group. simJob fills in
// the job, then has simStep build each step and moves it into the job's step list. Both builders
// take a reference under this label, and whoever receives the object must release it under the
// same text.
const char kLabel[] = "cluster_sim workload";

const SimUser kUsers[] = {
    {"alice", "physics", "short", "phys01"},  {"bob", "chemistry", "long", "chem02"},
    {"carol", "physics", "medium", "phys01"}, {"dave", "biology", "short", "bio03"},
    {"erin", "chemistry", "gpu", "chem02"},   {"frank", "biology", "long", "bio03"},
};
constexpr int kUserCount = sizeof kUsers / sizeof kUsers[0];

}  // namespace

int simUserCount() { return kUserCount; }

const SimUser& simUser(int number) {
  // The remainder takes the sign of the number, so a negative one is shifted back into the table:
  // -1 gives -1, then row 5, while 100 gives row 4.
  int i = number % kUserCount;
  return kUsers[i < 0 ? i + kUserCount : i];
}

std::string simJobId(const std::string& schedd, int number) { return schedd + "." + std::to_string(number); }

std::string simStepId(const std::string& schedd, int number, int index) {
  return simJobId(schedd, number) + "." + std::to_string(index);
}

Job* simJob(const std::string& schedd, int number, int steps, time_t queued) {
  const SimUser& u = simUser(number);
  Job* job = new Job(string(simJobId(schedd, number).c_str()));
  job->get_ref(kLabel);  // the caller's
  job->jobManager(string(schedd.c_str()));
  job->name(string(simJobId(schedd, number).c_str()));
  job->owner(string(u.owner));
  job->unixGroup(string(u.unix_group));
  job->submitHost(string(schedd.c_str()));
  job->queueDate(queued);
  for (int i = 0; i < (steps < 1 ? 1 : steps); ++i) {
    Step* s = simStep(schedd, number, i, SimStepState());
    job->stepList().addStep(s);
    // Gives up the reference simStep took for its caller; the job's list now holds the step.
    s->rel_ref(kLabel);
  }
  return job;
}

Step* simStep(const std::string& schedd, int number, int index, const SimStepState& st) {
  const SimUser& u = simUser(number);
  Step* s = new Step(string(simStepId(schedd, number, index).c_str()));
  s->get_ref(kLabel);  // the caller's
  s->name(string(std::to_string(index).c_str()));
  s->stepClass(string(u.step_class));
  s->group(string(u.unix_group));
  s->account(string(u.account));
  s->state(st.state);
  StepVars* v = new StepVars();
  std::string home = std::string("/home/") + u.owner;
  v->iwd = string(home.c_str());
  // Named after the job and not the step, so all steps of a job share these paths: job 6 of sched1
  // writes to /home/alice/sched1.6.out.
  v->out = string((home + "/" + simJobId(schedd, number) + ".out").c_str());
  v->err = string((home + "/" + simJobId(schedd, number) + ".err").c_str());
  v->notify_user = string(u.owner);
  s->stepVars(v);  // takes its own reference
  bool placed = st.state == Step::STATE_RUNNING || st.state == Step::STATE_COMPLETED;
  // Without a machine name a running or completed step gets no dispatch date, start count or
  // assignment; in other states the machine and dispatch time are ignored.
  if (placed && !st.machine.empty()) {
    s->dispatchTime(st.dispatched);
    s->startCount(1);
    Vector<string> names;
    names.insert(string(st.machine.c_str()));
    s->addAssignment(names);
    s->setMachineStatus(string(st.machine.c_str()),
                        string(st.state == Step::STATE_RUNNING ? "RUNNING" : "COMPLETED"));
  }
  // Stands apart from the placement above, so a completed step with no machine still gets its date
  // and code.
  if (st.state == Step::STATE_COMPLETED) {
    s->completionDate(st.completed);
    s->completionCode(0);
  }
  return s;
}
