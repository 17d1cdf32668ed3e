#pragma once
// Which process a listener works for: the nearest ancestor that is the host
// application, recognised by its executable name.

#include <cstdint>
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

// find_host_pid over a fresh snapshot for the running process; nothing
// when no snapshot can be taken. Never reports a failure otherwise.
[[nodiscard]] std::optional<std::uint32_t> resolve_parent_pid();

}  // namespace vell
