/*
 * Builds tables, JSON and one-line excerpts as strings; only print_output writes, so rendering can
 * be used without output.
 */
#include "vell/cli/table.hpp"

#include <algorithm>

#include "common/platform/console.hpp"

namespace vell::cli {

namespace {

std::size_t code_points(const std::string& text) {
  // Skips UTF-8 continuation bytes (10xxxxxx), so the two-byte "é" counts as 1.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string render_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], code_points(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Cannot underflow, since widths[i] is the column's maximum: "ab" in a column of 5 gets 5 -
      // 2 + 2 = 5 blanks. A row's last cell gets none.
      if (i + 1 < row.size()) line.append(widths[i] - code_points(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string render_json(const Json& document) {
  // With the default strict handler, dump would throw on invalid UTF-8.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string first_line(const std::string& text) {
  const auto end = text.find_first_of("\r\n");
  if (end == std::string::npos) return text;
  // Trailing breaks alone do not count as more text: "a\n" gives "a", while "a\n\nb" gets the
  // mark.
  if (text.find_first_not_of("\r\n", end) == std::string::npos) return text.substr(0, end);
  return text.substr(0, end) + " \u2026";
}

void print_output(const std::string& text) { platform::write_stream(platform::Stream::output, text); }

}  // namespace vell::cli
