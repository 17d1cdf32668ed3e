#include "vell/new_alarm/pulse_json.hpp"

#include <limits>

#include "common/text/json_depth.hpp"
#include "common/text/utf8.hpp"

namespace vell {

std::optional<OrderedJson> parse_pulse_array(std::string_view text) {
  // The parser would skip a byte-order mark silently; the format has none.
  // It would also end the text at a NUL and ignore whatever follows, and
  // JSON text never holds a raw NUL.
  if (text.starts_with("\xEF\xBB\xBF") || !valid_utf8(text)) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (json_nesting_depth(text, kMaxPulseNesting) >= kMaxPulseNesting) return std::nullopt;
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
