// Waiting for a condition in tests: polls until it holds or a generous
// bound passes, so a test never depends on a fixed sleep. Header-only.
#ifndef MORV_TESTING_EVENTUALLY_H
#define MORV_TESTING_EVENTUALLY_H

#include <chrono>
#include <thread>

// Waits up to ten seconds for 'cond'; the result says whether it held.
template <class F>
bool eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

#endif  // MORV_TESTING_EVENTUALLY_H
