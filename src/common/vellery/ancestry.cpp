#include "common/vellery/ancestry.hpp"

#include <string_view>
#include <unordered_set>

#include "common/platform/process.hpp"
#include "common/platform/process_lookup.hpp"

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

std::optional<std::uint32_t> find_host_pid(const ProcessFinder& find, std::uint32_t own_pid) {
  std::unordered_set<std::uint32_t> visited;
  std::optional<std::uint32_t> direct_parent;
  std::uint32_t current = own_pid;
  // Each process is looked up once: the parent's entry serves the next generation.
  std::optional<platform::ProcessInfo> entry = find(current);
  for (int generation = 1; generation <= kMaxAncestorGenerations; ++generation) {
    // Pids are reused, so parent links can lead in a circle.
    if (!visited.insert(current).second) break;
    if (!entry) break;
    const std::uint32_t parent = entry->parent_pid;
    // A reused pid can lead back to this process; its own name is never the host's.
    if (parent == 0 || parent == own_pid) break;
    if (!direct_parent) direct_parent = parent;
    entry = find(parent);
    if (entry && is_host_name(entry->executable_name)) return parent;
    current = parent;
  }
  return direct_parent;
}

std::optional<std::uint32_t> find_host_pid(const platform::ProcessTable& table, std::uint32_t own_pid) {
  return find_host_pid(
      [&](std::uint32_t pid) -> std::optional<platform::ProcessInfo> {
        const auto entry = table.find(pid);
        if (entry == table.end()) return std::nullopt;
        return entry->second;
      },
      own_pid);
}

std::optional<std::uint32_t> resolve_parent_pid() {
  // A start-up looks at a handful of ancestors, not at every process there is.
  platform::ProcessLookup lookup;
  return find_host_pid([&](std::uint32_t pid) { return lookup.find(pid); }, platform::current_pid());
}

}  // namespace vell
