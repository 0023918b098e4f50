// The multi-chip modules of one machine: each module's processors, which of
// them are in use, and the adapters attached to it, for machines whose
// resource sets follow module affinity. The machine owns its McmManager
// and routes it with itself; the modules are plain records inside it, so a
// machine pays one vector of modules and nothing when it has none.
//
// Thread-safety: guarded by the owning machine's lock.
#ifndef MORV_LIB_CONFIG_MV_MCM_H
#define MORV_LIB_CONFIG_MV_MCM_H

#include "lib/config/mv_cpu_manager.h"
#include "lib/util/vector.h"

// Data items of the module manager (no change bits: it travels whole).
// Written by hand after its number: a count (0 to kMaxMachineMcms), then
// each module: its id (int), its processor set and its in-use set
// (routeCpuSet), an adapter count (0 to kMaxMcmAdapters) and that many
// adapter names.
constexpr MV_Specification MV_VarMcmManagerModules = static_cast<MV_Specification>(29201);

// Most modules a machine may have, and most adapters a module may list;
// larger counts read from a stream fail the decoding.
constexpr int kMaxMachineMcms = 1024;
constexpr int kMaxMcmAdapters = 256;

// One module.
class MvMcm {
 public:
  MvMcm() : cpus_(makeCpuSet(0)), used_(makeCpuSet(0)) {}
  explicit MvMcm(int id) : MvMcm() { id_ = id; }

  int id() const { return id_; }
  void setId(int id) { id_ = id; }
  // The module holds processors with these numbers of the machine;
  // numbers below 0 or at kMaxMachineCpus and above are ignored.
  void addCpu(int cpu);
  void setCpuUsed(int cpu, int used);
  const BitVector& cpus() const { return cpus_; }
  // The module's processors not in use.
  BitVector availCpus() const;
  // Names of the adapters attached to the module.
  void addAdapter(const string& adapter_name) { adapters_.insert(adapter_name); }
  const Vector<string>& adapters() const { return adapters_; }

  // Appends the module's line to 'text', after a newline when 'text' is
  // not empty, so that the modules of a machine make one line each:
  // "MCM<id>: Cpus <set>, Available <set>"; with 'level' above 0 also
  // ", Adapters <name> <name>..." when the module lists adapters. Returns
  // 'text'.
  string& to_string(string& text, int level) const;

  // Routing inside the manager (no kind or end mark of its own).
  int route(MvStream& s);

 private:
  int id_ = 0;
  BitVector cpus_;
  BitVector used_;
  Vector<string> adapters_;
};

class McmManager : public Context {
 public:
  McmManager() {}
  ~McmManager() override;

  MV_Type sub_type() const override { return MV_McmManagerType; }
  const char* type_name() const override { return "McmManager"; }
  static Context* createNew() { return new McmManager(); }
  // A new manager with copies of the modules, no reference taken.
  McmManager* duplicate() const;

  // Takes ownership of 'mcm'.
  void addMCM(MvMcm* mcm);
  void clearMCMs();
  int mcmCount() const { return mcms_.size(); }
  // Walk of the modules in the order they were added; null ends it.
  MvMcm* getFirstMCM(int& cursor) const;
  MvMcm* getNextMCM(int& cursor) const;

  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;

 private:
  Vector<MvMcm*> mcms_;  // owned
};

#endif  // MORV_LIB_CONFIG_MV_MCM_H
