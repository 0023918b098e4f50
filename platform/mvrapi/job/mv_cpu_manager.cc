// Processor sets: text form, routing, and the machine's processor manager.
#include "lib/config/mv_cpu_manager.h"

#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"

// Sizes are clamped to 0 through kMaxMachineCpus. With base -1 the first item is base + 1, so
// items are the processor numbers from 0.
BitVector makeCpuSet(int size) {
  if (size < 0) size = 0;
  if (size > kMaxMachineCpus) size = kMaxMachineCpus;
  return BitVector(-1, size);
}

// Writes runs of set items as ranges. With 0 to 3 and 6 set out of 8, the first run ends at j = 3
// and gives "0-3", 4 and 5 are skipped, and the result is "<0-3,6>".
string bitVectorText(const BitVector& v) {
  string text("<");
  const int first_item = v.base() + 1;
  int n = v.size();
  int i = 0;
  int ranges = 0;
  while (i < n) {
    if (!v.test(first_item + i)) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < n && v.test(first_item + j + 1)) ++j;
    if (ranges++ > 0) text += ",";
    text += string(first_item + i);
    if (j > i) {
      text += "-";
      text += string(first_item + j);
    }
    i = j + 1;
  }
  text += ">";
  return text;
}

// Routes the size, then one word for every 32 items, where bit b of word w is item w * 32 + b. A
// set of 40 takes two words, the second using 8 bits.
int routeCpuSet(MvStream& s, BitVector& v) {
  int size = v.size();
  if (!s.route(size)) return 0;
  if (s.isDecoding()) {
    if (size < 0 || size > kMaxMachineCpus) {
      dprintfx(D_ALWAYS, "%s: a set of %d processors refused.\n", __PRETTY_FUNCTION__, size);
      return 0;
    }
    // The set is replaced only after the size passes, and is empty before the words fill it.
    v = makeCpuSet(size);
  }
  const int first_item = v.base() + 1;
  for (int w = 0; w * 32 < size; ++w) {
    unsigned int word = 0;
    if (!s.isDecoding())
      for (int b = 0; b < 32 && w * 32 + b < size; ++b)
        if (v.test(first_item + w * 32 + b)) word |= 1u << b;
    if (!s.route(word)) return 0;
    if (s.isDecoding())
      for (int b = 0; b < 32 && w * 32 + b < size; ++b)
        if (word & (1u << b)) v.set(first_item + w * 32 + b);
  }
  return 1;
}

CpuManager* CpuManager::duplicate() const {
  CpuManager* c = new CpuManager();
  c->all_ = all_;
  c->used_ = used_;
  return c;
}

// Clears all used marks and returns the count after clamping, which may differ from the one asked
// for.
int CpuManager::setCpuCount(int count) {
  all_ = makeCpuSet(count);
  all_.setAll();
  used_ = makeCpuSet(all_.size());
  return all_.size();
}

void CpuManager::setCpuUsed(int cpu, int used) {
  // Numbers the machine lacks are ignored; used_ has the same size as all_, so this check covers
  // both.
  if (!all_.covers(cpu)) return;
  if (used)
    used_.set(cpu);
  else
    used_.reset(cpu);
}

BitVector CpuManager::availCpusBArray() const {
  BitVector avail = makeCpuSet(all_.size());
  for (int cpu = 0; cpu < all_.size(); ++cpu)
    if (all_.test(cpu) && !used_.test(cpu)) avail.set(cpu);
  return avail;
}

CpuManager::operator string() const {
  string text = bitVectorText(availCpusBArray());
  text += " of ";
  text += bitVectorText(all_);
  return text;
}

// The count must go first: on decoding, it clears the used marks and sets the limit to which the
// used set is cut.
int CpuManager::encode(MvStream& s) {
  int tag = MV_VarCpuManagerCpuCount;
  int count = all_.size();
  if (!s.route(tag) || !s.route(count)) return 0;
  tag = MV_VarCpuManagerUsedCpus;
  return s.route(tag) && routeCpuSet(s, used_);
}

int CpuManager::decode(MV_Specification spec, MvStream& s) {
  switch (static_cast<int>(spec)) {
    case MV_VarCpuManagerCpuCount: {
      int count = 0;
      if (!s.route(count)) return 0;
      // A count out of range is refused here, where setCpuCount() would clamp it.
      if (count < 0 || count > kMaxMachineCpus) {
        dprintfx(D_ALWAYS, "%s: %d processors refused.\n", __PRETTY_FUNCTION__, count);
        return 0;
      }
      setCpuCount(count);
      return 1;
    }
    case MV_VarCpuManagerUsedCpus: {
      // Read aside, so a failed read leaves the present marks alone.
      BitVector used = makeCpuSet(0);
      if (!routeCpuSet(s, used)) return 0;
      // Keep only processors the machine has.
      used_ = makeCpuSet(all_.size());
      for (int cpu = 0; cpu < used.size() && cpu < all_.size(); ++cpu)
        if (used.test(cpu)) used_.set(cpu);
      return 1;
    }
    default:
      return Context::decode(spec, s);
  }
}
