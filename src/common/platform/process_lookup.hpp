#pragma once
// Processes looked up one at a time, for a walk up the process tree that
// needs only a handful of them.

#include <cstdint>
#include <optional>

#include "common/platform/process_table.hpp"

namespace vell::platform {

class ProcessLookup {
 public:
  // The process with that pid as process_table_snapshot would hold it;
  // nothing when there is none (or it cannot be read). On Linux each call
  // reads that process's /proc entry alone; Windows reads processes only
  // all together, so there the first call takes one snapshot for the rest.
  [[nodiscard]] std::optional<ProcessInfo> find(std::uint32_t pid);

 private:
  std::optional<std::optional<ProcessTable>> snapshot_;  // Windows only
};

}  // namespace vell::platform
