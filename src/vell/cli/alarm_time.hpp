#pragma once
// Alarm times as people write them on the command line, and the warnings
// for times that are probably not what was meant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell::cli {

// Epoch seconds ("1767225600"), a span from `now` ("+90", "+90s", "+5m",
// "+2h", "+1d"), or an ISO-8601 date and time ("2026-01-01T09:30",
// seconds optional, then nothing for local time, "Z", or "+01:00"/"+0100").
// Nothing when the text is none of these or the time does not exist.
[[nodiscard]] std::optional<std::int64_t> parse_alarm_target(std::string_view text, std::int64_t now);

// What to tell the user about a target that will fire at once: it is in the
// past, and a small bare number was most likely meant as "+N". Nothing for a
// target that lies ahead.
[[nodiscard]] std::optional<std::string> alarm_time_warning(std::string_view text, std::int64_t epoch,
                                                            std::int64_t now);

// "45s", "5m 3s", "2h 10m", "3d 4h": the largest two units of a span.
[[nodiscard]] std::string span_text(std::int64_t seconds);

}  // namespace vell::cli
