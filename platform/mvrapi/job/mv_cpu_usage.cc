// CPU usage records.
#include <cstdlib>

#include "lib/job/cpu_usage.h"

// Only the processor list is copied; the new object's references are its own.
CpuUsage* CpuUsage::copy() const {
  CpuUsage* c = new CpuUsage();
  for (int i = 0; i < cpus.size(); ++i) c->cpus.insert(cpus[i]);
  return c;
}

int CpuUsage::get_ref(const char*) {
  ref_lock.p();
  int n = ++ref_count;
  ref_lock.v();
  return n;
}

int CpuUsage::rel_ref(const char*) {
  ref_lock.p();
  int n = --ref_count;
  // The lock is a member, so it is released before delete can destroy it.
  ref_lock.v();
  if (n < 0) abort();
  if (n == 0) delete this;
  return n;
}

// Joins neighbours in list order without sorting: 0,1,2,3,8 gives "0-3+8".
CpuUsage::operator string() const {
  string out;
  int i = 0;
  while (i < cpus.size()) {
    int first = cpus[i];
    int last = first;
    while (i + 1 < cpus.size() && cpus[i + 1] == last + 1) last = cpus[++i];
    ++i;
    if (out.length() > 0) out += "+";
    out += string(first);
    if (last != first) {
      out += "-";
      out += string(last);
    }
  }
  return out;
}
