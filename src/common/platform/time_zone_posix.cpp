#include <ctime>
#include <limits>

#include "common/platform/time_zone.hpp"

namespace vell::platform {

std::optional<CivilTime> local_time_at(std::int64_t epoch_seconds) {
  if (epoch_seconds < std::numeric_limits<std::time_t>::min() ||
      epoch_seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  // localtime_r need not look at TZ again; tzset makes a changed zone count.
  ::tzset();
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
