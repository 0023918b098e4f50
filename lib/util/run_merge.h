// Sorting a sequence that comes as a few ascending runs: the runs are found
// and merged two by two until one is left. Stable (of equal elements, the
// earlier run's first), and a pass or two over the elements where a sort
// would make many. Header-only.
#ifndef MORV_LIB_UTIL_RUN_MERGE_H
#define MORV_LIB_UTIL_RUN_MERGE_H

#include <algorithm>
#include <cstddef>
#include <vector>

// Sorts 'v' (a random-access container) by 'less'.
template <class Container, class Less>
void mergeAscendingRuns(Container& v, Less less) {
  // The bounds of the ascending runs.
  std::vector<size_t> runs{0};
  for (size_t i = 1; i < v.size(); ++i)
    if (less(v[i], v[i - 1])) runs.push_back(i);
  runs.push_back(v.size());
  std::vector<size_t> merged;
  while (runs.size() > 2) {
    merged.clear();
    size_t r = 0;
    for (; r + 2 < runs.size(); r += 2) {
      std::inplace_merge(v.begin() + static_cast<std::ptrdiff_t>(runs[r]),
                         v.begin() + static_cast<std::ptrdiff_t>(runs[r + 1]),
                         v.begin() + static_cast<std::ptrdiff_t>(runs[r + 2]), less);
      merged.push_back(runs[r]);
    }
    if (r + 1 < runs.size()) merged.push_back(runs[r]);  // an odd run left as it is
    merged.push_back(v.size());
    runs.swap(merged);
  }
}

#endif  // MORV_LIB_UTIL_RUN_MERGE_H
