#pragma once
// Waiting for a condition that another process brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace vell::testing {

// True as soon as `condition` holds, checked every few milliseconds; its
// last answer once `limit` has passed.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace vell::testing
