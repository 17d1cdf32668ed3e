/*
 * Reads one process's stat line from /proc afresh on every call, so nothing is cached and
 * snapshot_ stays unset.
 */
#include <fmt/format.h>

#include "common/platform/fs.hpp"
#include "common/platform/process_lookup.hpp"

namespace vell::platform {

std::optional<ProcessInfo> ProcessLookup::find(std::uint32_t pid) {
  const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  return parse_proc_stat(*stat);
}

}  // namespace vell::platform
