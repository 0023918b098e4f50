// One energy tag record: a tag of a user's job step, when it was last
// updated, and per processor frequency the estimates the energy
// management made (energy, saving, execution time, performance loss), in
// five parallel arrays. Filled from the database by the resource manager,
// sent by the energy-tag query. Not thread-safe.
#ifndef MORV_LIB_JOB_MV_ENERGY_TAG_H
#define MORV_LIB_JOB_MV_ENERGY_TAG_H

#include "lib/sdo/context.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class MvEnergyTag : public Context {
 public:
  MvEnergyTag() {}
  ~MvEnergyTag() override {}
  const char* type_name() const override { return "MvEnergyTag"; }

  void energy_tag_name(const string& v) { _energy_tag_name = v; }
  void user_id(int v) { _user_id = v; }
  void job_step_id(const string& v) { _job_step_id = v; }
  void user_name(const string& v) { _user_name = v; }
  void last_update_time(long v) { _last_update_time = v; }
  // Appends one frequency's estimates to the five arrays.
  void set_array_data(int frequency, double energy, double saving_pct, int exec_time, double degradation_pct) {
    _frequency.insert(frequency);
    _estimated_energy.insert(energy);
    _energy_saving.insert(saving_pct);
    _estimated_time.insert(exec_time);
    _perf_degradation.insert(degradation_pct);
  }

  const string& energy_tag_name() const { return _energy_tag_name; }
  int user_id() const { return _user_id; }
  const string& job_step_id() const { return _job_step_id; }
  const string& user_name() const { return _user_name; }
  long last_update_time() const { return _last_update_time; }
  int entries() const { return _frequency.size(); }
  const Vector<int>& frequency() const { return _frequency; }
  const Vector<double>& estimated_energy() const { return _estimated_energy; }
  const Vector<double>& energy_saving() const { return _energy_saving; }
  const Vector<int>& estimated_time() const { return _estimated_time; }
  const Vector<double>& perf_degradation() const { return _perf_degradation; }

 private:
  string _energy_tag_name;
  int _user_id = 0;
  string _job_step_id;
  string _user_name;
  long _last_update_time = 0;
  Vector<int> _frequency;
  Vector<double> _estimated_energy;
  Vector<double> _energy_saving;
  Vector<int> _estimated_time;
  Vector<double> _perf_degradation;
};

// Vectors of its pointers can be sent (lib/sdo/vector_route.h).
MV_ROUTE_ELEMENT_POINTERS(MvEnergyTag);

#endif  // MORV_LIB_JOB_MV_ENERGY_TAG_H
