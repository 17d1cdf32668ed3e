#include <ctime>
#include <limits>

#include "common/platform/local_zone.hpp"

namespace vell::platform {

// tzset reads TZ and the zone file (two stat calls at least); localtime_r
// then works from what it read.
LocalZone::LocalZone() { ::tzset(); }

std::optional<CivilTime> LocalZone::at(std::int64_t epoch_seconds) const {
  if (epoch_seconds < std::numeric_limits<std::time_t>::min() ||
      epoch_seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  const auto seconds = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return CivilTime{
      .year = static_cast<std::int64_t>(local.tm_year) + 1900,
      .month = local.tm_mon + 1,
      .day = local.tm_mday,
      .hour = local.tm_hour,
      .minute = local.tm_min,
      .second = local.tm_sec,
      .utc_offset_seconds = static_cast<int>(local.tm_gmtoff),
  };
}

}  // namespace vell::platform
