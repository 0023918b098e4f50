// A machine's run policy: the expressions that start, suspend, continue,
// vacate and kill jobs, the machine mode, the task limits, and the run
// classes with their limits and the steps each runs. Filled by the startd
// reports; read by the status commands. Guarded by the machine's lock.
#ifndef MORV_LIB_CONFIG_MV_RUNPOLICY_H
#define MORV_LIB_CONFIG_MV_RUNPOLICY_H

#include "lib/sdo/element.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class MvRunclass {
 public:
  MvRunclass(const string& n, int max_jobs) : name(n), max_jobs_per_class(max_jobs) {}
  const string& get_name() const { return name; }
  int get_max_jobs_per_class() const { return max_jobs_per_class; }
  Vector<string>& get_running_steps() { return running_steps; }

 private:
  string name;
  int max_jobs_per_class;
  Vector<string> running_steps;
};

class MvRunpolicy {
 public:
  MvRunpolicy() {}
  MvRunpolicy(const MvRunpolicy&) = delete;
  MvRunpolicy& operator=(const MvRunpolicy&) = delete;
  ~MvRunpolicy() {
    for (int i = 0; i < classes.size(); ++i) delete classes[i];
    Element* exprs[] = {start_expr, suspend_expr, cont_expr, vacate_expr, kill_expr};
    for (Element* e : exprs)
      if (e != nullptr) e->deallocate();
  }

  // The expressions, or null when not set; owned by the policy.
  Element* start() { return start_expr; }
  Element* suspend() { return suspend_expr; }
  Element* cont() { return cont_expr; }
  Element* vacate() { return vacate_expr; }
  Element* kill() { return kill_expr; }
  const string& get_machine_mode() const { return machine_mode; }
  // Negative: no limit.
  int get_max_tasks_per_machine() const { return max_tasks_per_machine; }
  int get_dstg_max_tasks_per_machine() const { return dstg_max_tasks_per_machine; }
  int get_prestarted_starters() const { return prestarted_starters; }

  // Takes 'c' over.
  void addRunclass(MvRunclass* c) { classes.insert(c); }
  MvRunclass* getFirstMvRunclass(int& cursor) {
    cursor = 0;
    return classes.size() > 0 ? classes[0] : nullptr;
  }
  MvRunclass* getNextMvRunclass(int& cursor) {
    ++cursor;
    return cursor < classes.size() ? classes[cursor] : nullptr;
  }

  Element* start_expr = nullptr;
  Element* suspend_expr = nullptr;
  Element* cont_expr = nullptr;
  Element* vacate_expr = nullptr;
  Element* kill_expr = nullptr;
  string machine_mode;
  int max_tasks_per_machine = -1;
  int dstg_max_tasks_per_machine = -1;
  int prestarted_starters = 0;

 private:
  Vector<MvRunclass*> classes;  // owned
};

#endif  // MORV_LIB_CONFIG_MV_RUNPOLICY_H
