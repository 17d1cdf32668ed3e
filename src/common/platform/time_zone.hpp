#pragma once
// The machine's local time zone.

#include <cstdint>
#include <optional>

namespace vell::platform {

// A civil date and time together with the UTC offset in force at that instant.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
  int utc_offset_seconds = 0;  // local time minus UTC
  bool operator==(const CivilTime&) const = default;
};

// The local civil time at `epoch_seconds` (whole seconds since the Unix
// epoch), daylight saving included; nothing when the system's calendar
// cannot represent that instant.
[[nodiscard]] std::optional<CivilTime> local_time_at(std::int64_t epoch_seconds);

}  // namespace vell::platform
