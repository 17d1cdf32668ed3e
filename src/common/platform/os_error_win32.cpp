/*
 * Builds error text from the system's message and the code, or from the code alone when there is
 * no message.
 */
#include <windows.h>

#include "common/platform/os_error.hpp"
#include "common/platform/win32_text.hpp"

namespace vell::platform {

std::string os_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in buffer, hence the cast; LocalFree must
  // release it.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  // Trims the trailing line break so that the code follows on the same line.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "Windows error " + std::to_string(code);
  return win32::narrow_lossy(text) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(::GetLastError()); }

}  // namespace vell::platform
