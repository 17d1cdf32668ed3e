/*
 * Converts between UTF-8 and UTF-16 by calling the system twice, first to measure the result and
 * then to fill a string of that length. The strict way back only looks for unpaired surrogates and
 * leaves the conversion to the lossy one.
 */
#include "common/platform/win32_text.hpp"

#include <windows.h>

namespace vell::platform::win32 {

std::optional<std::wstring> widen(std::string_view text) {
  // The system call fails for length 0, which would make valid empty text look invalid.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

std::optional<std::string> narrow(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // Steps over a whole pair: D83D DE00 passes, but D83D at the end of the text is refused below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return narrow_lossy(text);
}

std::string narrow_lossy(std::wstring_view text) {
  // WideCharToMultiByte replaces unpaired surrogates with U+FFFD.
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

}  // namespace vell::platform::win32
