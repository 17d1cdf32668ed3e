#include "vell/new_alarm/pulse_json.hpp"

#include <limits>
#include <utility>

#include "common/text/json_depth.hpp"
#include "common/text/json_tokens.hpp"
#include "common/text/utf8.hpp"

namespace vell {

namespace {

// The array and what its reading replaced; nothing as for parse_pulse_array.
std::optional<std::pair<OrderedJson, ReadableJson>> read_array(std::string_view text) {
  // The parser would skip a byte-order mark silently; the format has none.
  // It would also end the text at a NUL and ignore whatever follows, and
  // JSON text never holds a raw NUL.
  if (text.starts_with("\xEF\xBB\xBF") || !valid_utf8(text)) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (json_nesting_depth(text, kMaxPulseNesting) >= kMaxPulseNesting) return std::nullopt;
  ReadableJson readable(text);
  OrderedJson value = OrderedJson::parse(readable.text(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  return std::pair{std::move(value), std::move(readable)};
}

}  // namespace

std::optional<OrderedJson> parse_pulse_array(std::string_view text) {
  auto array = read_array(text);
  if (!array) return std::nullopt;
  return std::move(array->first);
}

std::optional<PulseArray> parse_carried_array(std::string_view text) {
  auto array = read_array(text);
  if (!array) return std::nullopt;
  auto& [value, readable] = *array;
  PulseArray carried;
  carried.reserve(value.size());
  for (auto& element : value) carried.push_back(PulseElement{std::move(element), {}});
  if (readable.replaced().empty()) return carried;

  // An element that holds a stand-in is kept as it stood in the file.
  const auto spans = top_level_elements(text);
  if (spans.size() != carried.size()) return std::nullopt;  // not for text read as an array
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (readable.replaced_within(spans[i])) {
      carried[i].kept_text = text.substr(spans[i].begin, spans[i].end - spans[i].begin);
    }
  }
  return carried;
}

std::optional<std::string> render_pretty(const OrderedJson& value) {
  try {
    return value.dump(2);
  } catch (const OrderedJson::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> render_pretty(const PulseArray& array) {
  if (array.empty()) return "[]";
  std::string out = "[";
  for (const auto& element : array) {
    out += &element == &array.front() ? "\n  " : ",\n  ";
    if (!element.kept_text.empty()) {
      out += element.kept_text;
      continue;
    }
    const auto rendered = render_pretty(element.value);
    if (!rendered) return std::nullopt;
    // One level deeper than on its own: each of its lines is indented once more.
    for (const char c : *rendered) {
      out += c;
      if (c == '\n') out += "  ";
    }
  }
  return out + "\n]";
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
