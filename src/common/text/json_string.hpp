#pragma once

#include <string>
#include <string_view>

namespace vell {

// Appends `text` as a JSON string the way the JSON library's dump writes
// it: quotes, backslashes and control characters escaped, every other byte
// (UTF-8 included) as it is. The caller makes sure the text is UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vell
