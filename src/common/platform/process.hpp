#pragma once
// Facts about the running process.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vell::platform {

[[nodiscard]] std::uint32_t current_pid();

// The path of the running executable, or nothing when the system cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

// True while a process with this id runs and may be queried by us; a
// process that has ended, or that we are not allowed to ask about, counts
// as gone. Pid 0 is never alive.
[[nodiscard]] bool process_alive(std::uint32_t pid);

}  // namespace vell::platform
