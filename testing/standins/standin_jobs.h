// Richer stand-in jobs for the job queue tests: steps in every state class,
// each carrying step variables with limits, a node with its tasks, task
// instances and machine usages, consumable requirements, and for parallel
// steps network usages and adapter requirements, plus the step's status on
// each of its machines. Everything is fixed and derived from the inputs, so
// listings of these jobs can be compared whole.
#ifndef MORV_TESTING_STANDINS_STANDIN_JOBS_H
#define MORV_TESTING_STANDINS_STANDIN_JOBS_H

#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/job/step.h"

class Job;

// One step of a stand-in job.
struct StandInStep {
  Step::state_code state = Step::STATE_IDLE;
  Step::step_mode mode = Step::MODE_SERIAL;
  // Machines the step is assigned (for running-like states) and that its
  // node was given, in order.
  std::vector<std::string> machines;
  // The step's state on each machine of 'machines', same order ("" for none).
  std::vector<std::string> machine_states;
  int flags = 0;  // Step::FLAG_* hold bits
  // Scale-across: the clusters and, per cluster, its machines (an empty list
  // for a cluster that sent none); machines of a cluster all run.
  std::vector<std::pair<std::string, std::vector<std::string>>> clusters;
};

// A job "<schedd>.<number>" run by 'schedd', submitted from it by 'owner'
// (Unix group "staff", scheduler group "No_Group") at 'queued', with one
// step "<id>.<i>" of class 'step_class' per entry of 'steps'. Running-like
// steps were dispatched a minute after 'queued' and started once. The caller
// holds the one reference.
Job* standInRichJob(const std::string& schedd, int number, const std::string& owner, const std::string& step_class,
                    time_t queued, const std::vector<StandInStep>& steps);

// The steps of a queue with every state class, in this order: idle,
// user-held idle, pending on 'a', running serial on 'a', running parallel on
// 'a' and 'b' (running on one, starting on the other), system-held,
// preempted on 'b', completed, removed, rejected.
std::vector<StandInStep> everyStateClass(const std::string& a, const std::string& b);


// A stand-in startd that answers the workload-manager statistics query: it
// listens on 'address':'port' (port 0: any free port), reads each request
// (header, query, credential) and answers with one statistics record whose
// figures are 'base' + 1 ... 'base' + 7 in the record's field order, then
// the end of the reply. Thread-safe; the accept thread ends with the object.
class StandInStartd {
 public:
  StandInStartd(const std::string& address, int port, int base);
  ~StandInStartd();
  StandInStartd(const StandInStartd&) = delete;
  StandInStartd& operator=(const StandInStartd&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Requests answered so far.
  int answered() const;

 private:
  void run();
  void serve(int c);

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  int base_ = 0;
  mutable std::mutex mu_;  // guards answered_
  int answered_ = 0;
  std::thread thread_;
};

#endif  // MORV_TESTING_STANDINS_STANDIN_JOBS_H
