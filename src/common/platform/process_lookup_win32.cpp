/*
 * Answers lookups from one snapshot taken on the first call; a failed snapshot is remembered too
 * and not tried again.
 */
#include "common/platform/process_lookup.hpp"

namespace vell::platform {

std::optional<ProcessInfo> ProcessLookup::find(std::uint32_t pid) {
  if (!snapshot_) snapshot_ = process_table_snapshot();
  if (!*snapshot_) return std::nullopt;
  const auto entry = (*snapshot_)->find(pid);
  if (entry == (*snapshot_)->end()) return std::nullopt;
  return entry->second;
}

}  // namespace vell::platform
