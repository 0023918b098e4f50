// The figures every benchmark hands to the benchmark report (bench/report.sh):
// besides its own table, one line per measured operation,
//
//   RESULT<TAB>operation<TAB>size<TAB>median_ms<TAB>spread_ms<TAB>rate_per_s<TAB>peak_rss_kb<TAB>resmgr_threads
//
// with "-" for a figure that does not apply. The spread is the slowest run
// minus the fastest ("-" after a single run). Header only: the benchmarks are single programs.
#ifndef MORV_BENCH_BENCH_RESULT_H
#define MORV_BENCH_BENCH_RESULT_H

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// The median of 'v' (0 when empty).
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Largest minus smallest of 'v' (0 when empty).
inline double spread(const std::vector<double>& v) {
  if (v.empty()) return 0;
  auto mm = std::minmax_element(v.begin(), v.end());
  return *mm.second - *mm.first;
}

// 'v' printed with 'fmt', or "-" when it is negative (a figure not had).
inline std::string cell(double v, const char* fmt) {
  if (v < 0) return "-";
  char b[64];
  snprintf(b, sizeof b, fmt, v);
  return b;
}

// One RESULT line. A negative figure prints as "-".
struct Result {
  std::string operation;
  long size = -1;
  double median_ms = -1;
  double spread_ms = -1;
  double rate_per_s = -1;
  long peak_rss_kb = -1;
  int resmgr_threads = -1;

  // Median and spread of 'ms' (no spread from a single run), and the rate
  // of 'per_run' items a run at the median (none when 'per_run' is not
  // positive).
  static Result of(const std::string& op, long size, const std::vector<double>& ms, double per_run) {
    Result r;
    r.operation = op;
    r.size = size;
    if (!ms.empty()) {
      r.median_ms = median(ms);
      if (ms.size() > 1) r.spread_ms = spread(ms);
      if (per_run > 0 && r.median_ms > 0) r.rate_per_s = per_run * 1000.0 / r.median_ms;
    }
    return r;
  }

  void print(FILE* out = stdout) const {
    std::string line = "RESULT\t" + operation + "\t" + cell(size, "%.0f") + "\t" + cell(median_ms, "%.3f") +
                       "\t" + cell(spread_ms, "%.3f") + "\t" + cell(rate_per_s, "%.0f") + "\t" +
                       cell(peak_rss_kb, "%.0f") + "\t" + cell(resmgr_threads, "%.0f");
    fprintf(out, "%s\n", line.c_str());
    fflush(out);
  }
};

}  // namespace bench

#endif  // MORV_BENCH_BENCH_RESULT_H
