#pragma once
// Which process a listener works for: the nearest ancestor that is the host
// application, recognised by its executable name.

#include <cstdint>
#include <functional>
#include <optional>

#include "common/platform/process_table.hpp"

namespace vell {

// How many generations up the walk looks for the host.
inline constexpr int kMaxAncestorGenerations = 10;

// Walks the parent links of `table` up from `own_pid`: the nearest of the
// first kMaxAncestorGenerations ancestors whose executable name begins with
// "claude" in any letter case, else the direct parent (also when that is
// missing from the table). Nothing when `own_pid` is not in the table or
// has parent 0. A repeated pid ends the walk.
[[nodiscard]] std::optional<std::uint32_t> find_host_pid(const platform::ProcessTable& table,
                                                         std::uint32_t own_pid);
// The same walk over processes looked up one by one (nothing for a pid
// that names none).
using ProcessFinder = std::function<std::optional<platform::ProcessInfo>(std::uint32_t pid)>;
[[nodiscard]] std::optional<std::uint32_t> find_host_pid(const ProcessFinder& find, std::uint32_t own_pid);

// find_host_pid for the running process over its live ancestors, each
// looked up as the walk reaches it; nothing when its own entry cannot be
// read. Never reports a failure otherwise.
[[nodiscard]] std::optional<std::uint32_t> resolve_parent_pid();

}  // namespace vell
