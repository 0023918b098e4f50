// Multi-chip modules: text form and routing.
#include "lib/config/mv_mcm.h"

#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

namespace {

// Grows 'v' so that it has processor 'cpu'; false for a number out of range.
bool coverCpu(BitVector& v, int cpu) {
  if (cpu < 0 || cpu >= kMaxMachineCpus) return false;
  if (cpu < v.size()) return true;
  // Processor numbers start at 0, so processor 9 needs 10 places. The wider set is filled aside
  // and only then replaces 'v', so members already present keep their numbers.
  BitVector wider = makeCpuSet(cpu + 1);
  for (int i = 0; i < v.size(); ++i)
    if (v.test(i)) wider.set(i);
  v = wider;
  return true;
}

}  // namespace

void MvMcm::addCpu(int cpu) {
  if (coverCpu(cpus_, cpu)) cpus_.set(cpu);
}

void MvMcm::setCpuUsed(int cpu, int used) {
  // A processor outside the module is ignored, so this call cannot mark one used that cpus_ lacks.
  if (!cpus_.test(cpu)) return;
  if (!coverCpu(used_, cpu)) return;
  if (used)
    used_.set(cpu);
  else
    used_.reset(cpu);
}

// Worked out from cpus_ and used_ at each call and not stored: with processors 0 to 3 in the
// module and 1 used, the result has 0, 2 and 3.
BitVector MvMcm::availCpus() const {
  BitVector avail = makeCpuSet(cpus_.size());
  for (int cpu = 0; cpu < cpus_.size(); ++cpu)
    if (cpus_.test(cpu) && !used_.test(cpu)) avail.set(cpu);
  return avail;
}

string& MvMcm::to_string(string& text, int level) const {
  if (text.length() > 0) text += "\n";
  text += "MCM";
  text += string(id_);
  text += ": Cpus ";
  text += bitVectorText(cpus_);
  text += ", Available ";
  text += bitVectorText(availCpus());
  if (level > 0 && adapters_.size() > 0) {
    text += ", Adapters";
    for (int i = 0; i < adapters_.size(); ++i) {
      text += " ";
      text += adapters_[i];
    }
  }
  return text;
}

int MvMcm::route(MvStream& s) {
  // One sequence serves both directions: number, processors, used processors, adapter count,
  // adapter names. Sender and receiver both depend on this order.
  if (!s.route(id_) || !routeCpuSet(s, cpus_) || !routeCpuSet(s, used_)) return 0;
  int n = adapters_.size();
  if (!s.route(n)) return 0;
  if (s.isDecoding()) {
    // The count comes from the stream, so it is bounded before it drives the loop and before the
    // old adapters are dropped.
    if (n < 0 || n > kMaxMcmAdapters) {
      dprintfx(D_ALWAYS, "%s: %d adapters of module %d refused.\n", __PRETTY_FUNCTION__, n, id_);
      return 0;
    }
    adapters_.clear();
    for (int i = 0; i < n; ++i) {
      string name;
      if (!s.route(name)) return 0;
      adapters_.insert(name);
    }
    return 1;
  }
  for (int i = 0; i < n; ++i)
    if (!s.route(adapters_[i])) return 0;
  return 1;
}

McmManager::~McmManager() { clearMCMs(); }

McmManager* McmManager::duplicate() const {
  McmManager* m = new McmManager();
  // Each module is copied, not shared, since either manager deletes its own modules in
  // clearMCMs().
  for (int i = 0; i < mcms_.size(); ++i) m->addMCM(new MvMcm(*mcms_[i]));
  return m;
}

void McmManager::addMCM(MvMcm* mcm) {
  // The manager owns the module from here on; null is ignored.
  if (mcm != nullptr) mcms_.insert(mcm);
}

void McmManager::clearMCMs() {
  for (int i = 0; i < mcms_.size(); ++i) delete mcms_[i];
  mcms_.clear();
}

MvMcm* McmManager::getFirstMCM(int& cursor) const {
  cursor = 0;
  return mcms_.size() > 0 ? mcms_[0] : nullptr;
}

MvMcm* McmManager::getNextMCM(int& cursor) const {
  ++cursor;
  return cursor >= 0 && cursor < mcms_.size() ? mcms_[cursor] : nullptr;
}

int McmManager::encode(MvStream& s) {
  // The tag goes first; decode() gets it as 'spec', already read, and starts at the count.
  int tag = MV_VarMcmManagerModules;
  int n = mcms_.size();
  if (!s.route(tag) || !s.route(n)) return 0;
  for (int i = 0; i < n; ++i)
    if (!mcms_[i]->route(s)) return 0;
  return 1;
}

int McmManager::decode(MV_Specification spec, MvStream& s) {
  if (spec != MV_VarMcmManagerModules) return Context::decode(spec, s);
  int n = 0;
  if (!s.route(n)) return 0;
  if (n < 0 || n > kMaxMachineMcms) {
    dprintfx(D_ALWAYS, "%s: %d modules refused.\n", __PRETTY_FUNCTION__, n);
    return 0;
  }
  clearMCMs();
  for (int i = 0; i < n; ++i) {
    MvMcm* m = new MvMcm();
    if (!m->route(s)) {
      // The module is not in mcms_ yet, so clearMCMs() would not reach it. Modules read before it
      // stay in the list.
      delete m;
      return 0;
    }
    addMCM(m);
  }
  return 1;
}
