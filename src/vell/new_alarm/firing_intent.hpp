#pragma once
// The intent file of a firing: <pulse file>.firing, written and synced
// before a batch of alarms goes into the spool and removed once the pulse
// file no longer holds them. A listener that finds one at start-up was
// killed inside a firing; what the file records lets the next one tell
// which alarms reached the spool and whether the pulse file was rewritten,
// so that it completes the firing instead of repeating it. A firing that
// stores its alarms in one batch keeps the same text in the spool instead,
// committed with the alarms' rows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vell/new_alarm/pulse_json.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell {

// The first `count` elements of a pulse array, and a digest of them. Other
// writers only ever append to the array, so the elements a firing saw
// stay its prefix until the firing's own rewrite takes alarms out.
struct PulsePrefix {
  std::size_t count = 0;
  std::uint64_t digest = 0;
  bool operator==(const PulsePrefix&) const = default;
};

struct IntentAlarm {
  PulseEntry entry;
  // Exactly as stored in the spool; absent for an alarm that fired in an
  // earlier firing and only has yet to leave the pulse file.
  std::optional<std::string> body;
};

struct FiringIntent {
  // The spool's highest row id before the batch; absent when the spool
  // could not be read, and then every row counts.
  std::optional<std::int64_t> spool_after;
  std::optional<PulsePrefix> before;  // the file as the firing found it; absent when unreadable
  PulsePrefix after;                  // the file as the rewrite leaves it
  std::vector<IntentAlarm> alarms;
};

[[nodiscard]] std::filesystem::path intent_path(const std::filesystem::path& pulse_file);

// The prefix shape of a whole array.
[[nodiscard]] PulsePrefix prefix_of(const OrderedJson& array);
[[nodiscard]] PulsePrefix prefix_of(std::span<const PulseEntry> entries);
// True when the array's first `prefix.count` elements are the ones recorded.
[[nodiscard]] bool starts_with(const OrderedJson& array, const PulsePrefix& prefix);

// The intent as one JSON text, as the intent file holds it and the spool
// keeps it beside a batch; nothing when a text in it is not UTF-8. Only an
// intent that may speak for alarms not yet stored (the intent file) gives
// its alarms' bodies; one committed with its alarms' rows (the spool's)
// gives none, every body reading as absent.
[[nodiscard]] std::optional<std::string> intent_text(const FiringIntent& intent);
// Nothing for a text that is no intent.
[[nodiscard]] std::optional<FiringIntent> parse_intent(std::string_view text);

// Written to a temporary file, synced and renamed into place, so that the
// file is either whole or absent; false when that failed.
bool write_intent(const std::filesystem::path& path, const FiringIntent& intent);
// Nothing for a missing or unreadable file.
[[nodiscard]] std::optional<FiringIntent> read_intent(const std::filesystem::path& path);
void remove_intent(const std::filesystem::path& path);

}  // namespace vell
