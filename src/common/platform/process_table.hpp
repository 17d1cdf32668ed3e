#pragma once
// One snapshot of every process on the system, for walking up the process
// tree. The walk itself is portable (common/vellery/ancestry.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/text/utf8.hpp"

namespace vell::platform {

struct ProcessInfo {
  std::uint32_t parent_pid = 0;  // 0 when the system names no parent
  std::string executable_name;   // file name only, UTF-8 with U+FFFD for what cannot be decoded
  bool operator==(const ProcessInfo&) const = default;
};

using ProcessTable = std::unordered_map<std::uint32_t, ProcessInfo>;

// Every process visible to this one, taken in one pass (Toolhelp on
// Windows, /proc on Linux); processes that end meanwhile are left out.
// Nothing when no snapshot can be taken at all.
[[nodiscard]] std::optional<ProcessTable> process_table_snapshot();

// The parent pid and command name of one /proc/<pid>/stat line. The name
// sits in parentheses and may itself hold ')' and blanks, so it runs to the
// last ')'. Nothing for a line of any other shape.
[[nodiscard]] inline std::optional<ProcessInfo> parse_proc_stat(std::string_view line) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // After the name: a blank, the one-letter state, a blank, the parent pid.
  std::string_view rest = line.substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  std::uint64_t parent = 0;
  std::size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    parent = parent * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
    if (parent > UINT32_MAX) return std::nullopt;
  }
  if (digits == 0 || (digits < rest.size() && rest[digits] != ' ' && rest[digits] != '\n'))
    return std::nullopt;
  return ProcessInfo{static_cast<std::uint32_t>(parent), lossy_utf8(line.substr(open + 1, close - open - 1))};
}

}  // namespace vell::platform
