#pragma once
// Text conversions shared by the Win32 implementation files. Only those
// files include this header.

#include <optional>
#include <string>
#include <string_view>

namespace vell::platform::win32 {

// UTF-8 to UTF-16; invalid input yields nothing.
[[nodiscard]] std::optional<std::wstring> widen(std::string_view text);

// UTF-16 to UTF-8. Strict: an unpaired surrogate yields nothing. Lossy:
// an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::optional<std::string> narrow(std::wstring_view text);
[[nodiscard]] std::string narrow_lossy(std::wstring_view text);

}  // namespace vell::platform::win32
