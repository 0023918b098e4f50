// The energy and power data that the region manager keeps for its
// startds: the cluster's coefficients and the resource manager's S3
// setting (fetched once per registration), and the power state per node
// (fetched by the status tick while S3 is on).
// Thread-safety: every member is read and written under lock_; the
// coefficient object is shared, so an answer being written keeps it alive
// while a new set replaces it.
#ifndef MORV_REGMGR_ENERGY_RELAY_H
#define MORV_REGMGR_ENERGY_RELAY_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

class Element;

class EnergyRelay {
 public:
  // A coefficient request was queued.
  void fetchQueued();
  // The answer: 'has_data' 1 with 'coefficients' (taken over), or 0; any
  // other value changes nothing but the S3 state.
  void answer(int has_data, int s3_state, Element* coefficients);
  // What a startd gets: 1 (with the coefficients), 0, or -1 (try later).
  int forStartd(std::shared_ptr<Element>* coefficients);
  int s3Enabled();
  // Stores the reported power states.
  void powerStates(const std::map<std::string, int>& states);
  // The power state of 'node'; 0 when none is known.
  int powerState(const std::string& node);
  bool preparing();

 private:
  std::mutex lock_;  // guards everything below
  bool prepare_energy_data_ = false;
  int has_data_ = -1;
  std::shared_ptr<Element> coefficients_;
  int s3_enabled_ = 0;
  std::map<std::string, int> node_pstate_;
};

#endif  // MORV_REGMGR_ENERGY_RELAY_H
