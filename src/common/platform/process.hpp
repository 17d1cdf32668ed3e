#pragma once
// Facts about the running process.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vell::platform {

[[nodiscard]] std::uint32_t current_pid();

// The path of the running executable, or nothing when the system cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> current_executable();

}  // namespace vell::platform
