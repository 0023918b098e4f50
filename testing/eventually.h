// Waiting for a condition in tests: polls until it holds or a generous
// bound passes, so a test never depends on a fixed sleep. Header-only.
#ifndef MORV_TESTING_EVENTUALLY_H
#define MORV_TESTING_EVENTUALLY_H

#include <chrono>
#include <cstdlib>
#include <thread>

// How many times longer than usual a test's waits may take: the number in
// MORV_TEST_TIME_FACTOR (at least 1; 1 when unset or not a number). The
// sanitizer passes set it, since their programs run several times slower.
// Only bounds scale: a wait still returns as soon as its condition holds.
inline double testTimeFactor() {
  const char* v = std::getenv("MORV_TEST_TIME_FACTOR");
  double f = v != nullptr ? std::strtod(v, nullptr) : 1.0;
  return f > 1.0 && f <= 100.0 ? f : 1.0;
}

// A test's bound of 'ms' milliseconds, scaled by testTimeFactor().
inline int scaledMs(int ms) { return static_cast<int>(ms * testTimeFactor()); }

// Waits up to thirty seconds (scaled) for 'cond'; the result says whether
// it held.
template <class F>
bool eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(30000));
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A short sleep, not a spin: on a loaded machine the process waited
    // for needs the CPU more than the test does.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

#endif  // MORV_TESTING_EVENTUALLY_H
