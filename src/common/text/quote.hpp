#pragma once

#include <string>
#include <string_view>

namespace vell {

// The text in double quotes with quotes, backslashes and control characters
// escaped by a backslash, for diagnostics that must stay on one line.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace vell
