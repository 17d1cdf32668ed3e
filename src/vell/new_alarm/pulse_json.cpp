#include "vell/new_alarm/pulse_json.hpp"

#include <limits>

#include "common/text/utf8.hpp"

namespace vell {

namespace {

// The deepest nesting of arrays and objects in the text, counting brackets
// outside string literals. Used before parsing, so that the parser never
// sees hostile depths.
int nesting_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest >= kMaxPulseNesting) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<OrderedJson> parse_pulse_array(std::string_view text) {
  // The parser would skip a byte-order mark silently; the format has none.
  if (text.starts_with("\xEF\xBB\xBF") || !valid_utf8(text)) return std::nullopt;
  if (nesting_depth(text) >= kMaxPulseNesting) return std::nullopt;
  OrderedJson value = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  return value;
}

std::optional<std::string> render_pretty(const OrderedJson& value) {
  try {
    return value.dump(2);
  } catch (const OrderedJson::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> signed_integer(const OrderedJson& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace vell
