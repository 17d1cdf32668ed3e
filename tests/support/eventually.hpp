#pragma once
// Waiting for a condition that another process brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace vell::testing {

// True as soon as `condition` holds, checked `every` so often; its last
// answer once `limit` has passed. The one wait-for-a-condition helper of the
// tests.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(every);
  }
  return condition();
}

}  // namespace vell::testing
