#include <charconv>
#include <filesystem>
#include <system_error>

#include "common/platform/fs.hpp"
#include "common/platform/process_table.hpp"

namespace vell::platform {

namespace fs = std::filesystem;

namespace {

// The pid named by a /proc entry, or nothing for the entries that are not processes.
std::optional<std::uint32_t> pid_of_entry(const fs::path& entry) {
  const std::string name = entry.filename().string();
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<ProcessTable> process_table_snapshot() {
  std::error_code error;
  fs::directory_iterator entries("/proc", error);
  if (error) return std::nullopt;
  ProcessTable table;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const auto pid = pid_of_entry(entries->path());
    if (!pid) continue;
    // A process that ends between the listing and the read simply drops out.
    const auto stat = read_file(entries->path() / "stat");
    if (!stat) continue;
    if (auto info = parse_proc_stat(*stat)) table.emplace(*pid, std::move(*info));
  }
  return table;
}

}  // namespace vell::platform
