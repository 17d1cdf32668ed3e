#pragma once

#include <string>

namespace vell {

// The failure of a spool or registry operation. Its display is the
// underlying SQLite or operating-system text alone.
struct StoreError {
  std::string text;
  [[nodiscard]] const std::string& display() const { return text; }
  bool operator==(const StoreError&) const = default;
};

}  // namespace vell
