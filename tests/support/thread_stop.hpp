#pragma once
// Catching the fatal set-up failures that end a thread.

#include <string>

#include "common/fatal.hpp"

namespace vell::testing {

// The text of the ThreadStop that `call` throws, or "<no stop>".
std::string stop_text(auto&& call) {
  try {
    call();
  } catch (const ThreadStop& stop) {
    return stop.text;
  }
  return "<no stop>";
}

}  // namespace vell::testing
