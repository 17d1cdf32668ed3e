#pragma once
// UTF-8 text and its meeting points with platform paths.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of the code point `code` (at most U+10FFFF, not a
// surrogate: the caller has checked).
void append_utf8(std::string& out, std::uint32_t code);

// The bytes with each ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// A path from UTF-8 text, and back. `path_to_utf8` replaces what the
// platform name cannot express in Unicode with U+FFFD.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);
// Nothing when the name is not expressible in Unicode.
[[nodiscard]] std::optional<std::string> path_to_utf8_strict(const std::filesystem::path& path);

}  // namespace vell
