/*
 * Resolves the kernel's /proc/self/exe link to find the running executable; a failed read becomes
 * nothing rather than an exception.
 */
#include <filesystem>
#include <system_error>

#include "common/platform/process.hpp"

namespace vell::platform {

std::optional<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace vell::platform
