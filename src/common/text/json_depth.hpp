#pragma once

#include <string_view>

namespace vell {

// The deepest nesting of arrays and objects in JSON text, counted over the
// brackets outside string literals, stopping once `limit` is reached. Read
// before parsing, so that hostile depths never reach the parser.
[[nodiscard]] int json_nesting_depth(std::string_view text, int limit);

}  // namespace vell
