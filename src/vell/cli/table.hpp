#pragma once
// Plain-text tables and JSON documents for the commands that show things.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vell::cli {

using Json = nlohmann::ordered_json;

// Columns padded to their widest cell (counted in code points), separated
// by two blanks; the first row is the header. Each row ends with a line feed.
[[nodiscard]] std::string render_table(const std::vector<std::vector<std::string>>& rows);

// Two-space indented JSON and a line feed; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string render_json(const Json& document);

// The first line of a text, with "…" when more follows.
[[nodiscard]] std::string first_line(const std::string& text);

void print_output(const std::string& text);

}  // namespace vell::cli
