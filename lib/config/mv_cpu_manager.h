// The processor set of one machine: which processors it has and which of
// them are free for new work. A processor set is a BitVector whose base is
// -1, so that processor n is item n. The machine owns its manager and
// routes it with itself; a decoded machine gets a new manager made by the
// context factory (kind MV_CpuManagerType).
//
// Memory: two bit vectors, one bit a processor; nothing else per machine.
// Thread-safety: guarded by the owning machine's lock.
#ifndef MORV_LIB_CONFIG_MV_CPU_MANAGER_H
#define MORV_LIB_CONFIG_MV_CPU_MANAGER_H

#include "lib/config/mv_bit_vector.h"
#include "lib/config/mv_items.h"
#include "lib/sdo/context.h"
#include "lib/util/mvstring.h"

class MvStream;

// Data items of the processor manager. They carry no change bit: the
// manager travels whole with its machine. Each is written by hand after
// its number: the count as one int; the in-use set as a processor set
// (routeCpuSet).
constexpr MV_Specification MV_VarCpuManagerCpuCount = static_cast<MV_Specification>(29101);
constexpr MV_Specification MV_VarCpuManagerUsedCpus = static_cast<MV_Specification>(29102);

// Most processors a machine may have; a larger count read from a stream
// fails the decoding.
constexpr int kMaxMachineCpus = 16384;

// A set of processor numbers 0 to size - 1, all clear.
BitVector makeCpuSet(int size);

// The text form of a bit vector: the items whose bit is set, as ascending
// ranges "first-last" or single numbers, separated by commas, between '<'
// and '>' ("<0-3,6>"; "<>" when none is set).
string bitVectorText(const BitVector& v);

// Routes a processor set: its size as an int, then (size + 31) / 32
// unsigned words, bit b of word w standing for processor 32 * w + b. On
// decoding 'v' is replaced; a size below 0 or above kMaxMachineCpus fails.
// Non-zero on success.
int routeCpuSet(MvStream& s, BitVector& v);

class CpuManager : public Context {
 public:
  CpuManager() : all_(makeCpuSet(0)), used_(makeCpuSet(0)) {}
  ~CpuManager() override {}

  MV_Type sub_type() const override { return MV_CpuManagerType; }
  const char* type_name() const override { return "CpuManager"; }
  static Context* createNew() { return new CpuManager(); }
  // A new manager holding the same sets, no reference taken.
  CpuManager* duplicate() const;

  // The machine has processors 0 to count - 1 (a count below 0 counts as 0,
  // above kMaxMachineCpus as kMaxMachineCpus), all free. Returns the count
  // kept.
  int setCpuCount(int count);
  int cpuCount() const { return all_.size(); }
  // Marks one processor in use (used != 0) or free; a number the machine
  // does not have is ignored.
  void setCpuUsed(int cpu, int used);
  int isCpuUsed(int cpu) const { return used_.test(cpu); }
  int availCpuCount() const { return all_.count() - used_.count(); }

  // Every processor of the machine.
  const BitVector& allCpusBArray() const { return all_; }
  // The processors free for new work (those of the machine not in use).
  BitVector availCpusBArray() const;
  // The free set and the whole set: "<0-3,6> of <0-7>".
  operator string() const;

  // Routing: the processor count and the in-use set, both bounded.
  int encode(MvStream& s) override;
  int decode(MV_Specification spec, MvStream& s) override;

 private:
  BitVector all_;   // processors of the machine
  BitVector used_;  // processors in use, a subset of all_
};

#endif  // MORV_LIB_CONFIG_MV_CPU_MANAGER_H
