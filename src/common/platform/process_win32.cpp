#include <windows.h>

#include <string>

#include "common/platform/process.hpp"

namespace vell::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::optional<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vell::platform
