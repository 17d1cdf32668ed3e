/*
 * Writes straight into the caller's buffer in one pass, alternating bulk copies with single
 * escapes.
 */
#include "common/text/json_string.hpp"

#include <fmt/format.h>

#include <iterator>

namespace vell {

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Runs of bytes that need no escape go in whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, UTF-8 bytes would be negative and fail the 0x20 test.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(byte));
    }
  }
  // Copies the tail; when the last byte was escaped, run equals the size and nothing is added.
  out.append(text, run, text.size() - run);
  out += '"';
}

}  // namespace vell
