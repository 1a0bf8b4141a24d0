// Polling for a condition another process or thread makes true, for tests
// that have no event to wait on.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Asks `done` until it answers true or `bound` has passed, and returns its
// last answer. The bound is a hang guard, not a timing: a test asserts on
// what this returns, never on how long it took.
template <class Condition>
bool WaitUntil(Condition&& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
