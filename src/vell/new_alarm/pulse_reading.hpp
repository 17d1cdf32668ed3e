#pragma once
// A pulse file's text read for a firing: its entries by the reading rule
// and the prefix shape of its whole array, in one pass over the bytes for
// the layout the writers produce.

#include <optional>
#include <string_view>
#include <vector>

#include "vell/new_alarm/firing_intent.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell {

struct PulseReading {
  std::vector<PulseEntry> entries;
  PulsePrefix shape;
  bool operator==(const PulseReading&) const = default;
};

// What parse_pulse_entries and prefix_of give for the text's array; nothing
// when the text is not a pulse array.
[[nodiscard]] std::optional<PulseReading> read_pulse_text(std::string_view text);

// The single pass alone: an array of flat objects whose values are strings,
// integers of up to 18 digits, booleans or null, each key once. Nothing for
// any other text, which read_pulse_text leaves to the JSON library (nested
// values, fractions and exponents, unpaired surrogate escapes, repeated
// keys, and whatever is not JSON or not an array).
[[nodiscard]] std::optional<PulseReading> read_plain_pulse_text(std::string_view text);

}  // namespace vell
