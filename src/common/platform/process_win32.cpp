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

bool process_alive(std::uint32_t pid) {
  // A process that has ended can still be opened while anyone holds a
  // handle to it (and, under Wine, for a while after it ended), so the
  // open alone does not prove it alive; an unsignalled process handle does.
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace vell::platform
