#include "common/vellery/ancestry.hpp"

#include <string_view>
#include <unordered_set>

#include "common/platform/process.hpp"

namespace vell {

namespace {

// ASCII folding is enough: no character outside ASCII lower-cases to one of
// the letters of the prefix.
bool is_host_name(std::string_view name) {
  constexpr std::string_view kPrefix = "claude";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> find_host_pid(const platform::ProcessTable& table, std::uint32_t own_pid) {
  std::unordered_set<std::uint32_t> visited;
  std::optional<std::uint32_t> direct_parent;
  std::uint32_t current = own_pid;
  for (int generation = 1; generation <= kMaxAncestorGenerations; ++generation) {
    // Pids are reused, so parent links can lead in a circle.
    if (!visited.insert(current).second) break;
    const auto entry = table.find(current);
    if (entry == table.end()) break;
    const std::uint32_t parent = entry->second.parent_pid;
    // A reused pid can lead back to this process; its own name is never the host's.
    if (parent == 0 || parent == own_pid) break;
    if (!direct_parent) direct_parent = parent;
    const auto parent_entry = table.find(parent);
    if (parent_entry != table.end() && is_host_name(parent_entry->second.executable_name)) return parent;
    current = parent;
  }
  return direct_parent;
}

std::optional<std::uint32_t> resolve_parent_pid() {
  const auto table = platform::process_table_snapshot();
  if (!table) return std::nullopt;
  return find_host_pid(*table, platform::current_pid());
}

}  // namespace vell
