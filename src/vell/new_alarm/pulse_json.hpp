#pragma once
// The JSON text of a pulse file: the strict reading rule and the pretty
// layout that both writers produce.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

using OrderedJson = nlohmann::ordered_json;

// Arrays and objects nested this deep or deeper (the top level counting as
// the first level) are refused.
inline constexpr int kMaxPulseNesting = 128;

// The top-level array of a pulse file, keys in file order. Nothing for text
// that is not valid UTF-8, starts with a byte-order mark, has anything but
// blanks, tabs, CR and LF around the array, is nested too deeply, or is not
// a JSON array. A number beyond a double's range or a string with an
// unpaired surrogate escape is held as a stand-in (see ReadableJson).
[[nodiscard]] std::optional<OrderedJson> parse_pulse_array(std::string_view text);

// One element of a pulse file's array as add_alarm carries it over: its
// value, and when that holds a stand-in, the element's text as it stood in
// the file, to be written back unchanged.
struct PulseElement {
  OrderedJson value;
  std::string kept_text;  // empty when `value` is the whole element
  bool operator==(const PulseElement&) const = default;
};
using PulseArray = std::vector<PulseElement>;

// The array of parse_pulse_array, element by element with kept text.
[[nodiscard]] std::optional<PulseArray> parse_carried_array(std::string_view text);

// Two-space pretty layout without a trailing line feed ("[]" when empty);
// nothing when a string is not valid UTF-8.
[[nodiscard]] std::optional<std::string> render_pretty(const OrderedJson& value);
// The same for an array as read, an element with kept text written as that
// text.
[[nodiscard]] std::optional<std::string> render_pretty(const PulseArray& array);

// The signed 64-bit value of a JSON integer; nothing for fractions,
// exponents, non-numbers and integers outside the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> signed_integer(const OrderedJson& value);

}  // namespace vell
