#pragma once
// Wall-clock times as the system shows them to people and to its host.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/platform/local_zone.hpp"
#include "common/platform/time_zone.hpp"

namespace vell {

// "%Y-%m-%dT%H:%M:%S%:z" in local time at that instant, e.g.
// 2024-06-10T05:13:20-07:00. Fractions of a second are dropped.
[[nodiscard]] std::string local_iso_time(std::chrono::system_clock::time_point instant);
[[nodiscard]] std::string local_iso_time(std::int64_t epoch_seconds);

// local_iso_time for the instants of one moment (a batch of alarms fired
// together): the system is asked about its zone once, when this is made,
// not at each rendering.
class LocalIsoTimes {
 public:
  [[nodiscard]] std::string at(std::chrono::system_clock::time_point instant) const;
  [[nodiscard]] std::string at(std::int64_t epoch_seconds) const;

 private:
  platform::LocalZone zone_;
};

// "%Y-%m-%d %H:%M:%S" of the current local time, a blank, and "PDT", "PST"
// or "PT" by the current UTC offset.
[[nodiscard]] std::string local_stamp_now();

// The pure renderings behind the two forms.
[[nodiscard]] std::string render_iso(const platform::CivilTime& time);
[[nodiscard]] std::string render_stamp(const platform::CivilTime& time);

}  // namespace vell
