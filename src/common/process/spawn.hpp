#pragma once
// Starting one child program with a given argument list and environment and
// waiting for it: how the listener hands its agent over to a newer installed
// executable. The text forms that Windows needs are built here, portably.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/child_launch.hpp"

namespace vell {

// Environment variables as (name, value) pairs in a chosen order; UTF-8.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The command line for CreateProcessW, its last character the terminating
// NUL: the program path between double quotes, then each argument quoted so
// that the child's standard splitting gives it back unchanged. Text that is
// not valid Unicode becomes U+FFFD.
[[nodiscard]] std::u16string build_command_line(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments);

// "name=value" for each variable in the given order, each followed by a NUL,
// then one more NUL; nothing for an empty list, which means "inherit".
[[nodiscard]] std::optional<std::u16string> build_environment_block(const Environment& environment);

// "name=value" entries as variables, split at the first "=" that is not the
// entry's first character (names such as "=C:" exist on Windows); entries
// without such an "=" are left out. The order is kept.
[[nodiscard]] Environment split_environment(const std::vector<std::string>& entries);

// Our own environment in the system's order, without every variable whose
// name equals one of `names` regardless of ASCII letter case. A variable
// whose name or value is not valid Unicode is never part of it.
[[nodiscard]] Environment environment_without(const std::vector<std::string>& names);

// `program` with `arguments` (the program not among them) and exactly
// `environment`, or our environment when that is empty, in the forms both
// systems take.
[[nodiscard]] platform::ChildLaunch child_launch_for(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments,
                                                     const Environment& environment);

// Starts `program` with `arguments` (the program not among them) and
// exactly `environment`, or our environment when that is empty; the child
// shares our standard streams and nothing else. Blocks until it has ended
// and yields its exit code (see platform::run_child), or why it could not start.
[[nodiscard]] std::expected<int, std::string> spawn_and_wait(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments,
                                                             const Environment& environment);

// Runs `program` with `arguments` in place of this process, with our
// environment (see platform::replace_process). Returns only when it could
// not be started: why.
[[nodiscard]] std::string replace_with(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments);

}  // namespace vell
