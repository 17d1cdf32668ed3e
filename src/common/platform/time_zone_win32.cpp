#include <windows.h>

#include <limits>

#include "common/platform/time_zone.hpp"

namespace vell::platform {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 (the FILETIME origin) to 1970-01-01.
constexpr std::int64_t kEpochOffsetSeconds = 11'644'473'600;
// SYSTEMTIME stops at the end of year 30827.
constexpr WORD kLastYear = 30827;

FILETIME to_filetime(std::int64_t ticks) {
  const auto bits = static_cast<std::uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

std::int64_t to_ticks(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

}  // namespace

std::optional<CivilTime> local_time_at(std::int64_t epoch_seconds) {
  if (epoch_seconds < -kEpochOffsetSeconds ||
      epoch_seconds > std::numeric_limits<std::int64_t>::max() / kTicksPerSecond - kEpochOffsetSeconds) {
    return std::nullopt;
  }
  const std::int64_t utc_ticks = (epoch_seconds + kEpochOffsetSeconds) * kTicksPerSecond;
  const FILETIME utc_file = to_filetime(utc_ticks);
  SYSTEMTIME utc{};
  if (!::FileTimeToSystemTime(&utc_file, &utc) || utc.wYear > kLastYear) return std::nullopt;
  // Not the Ex variant: Wine aborts in it. Given no zone, this one uses the
  // active zone with its daylight-saving rules for the instant's year.
  SYSTEMTIME local{};
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return std::nullopt;
  FILETIME local_file{};
  if (!::SystemTimeToFileTime(&local, &local_file)) return std::nullopt;
  const std::int64_t offset_seconds = (to_ticks(local_file) - utc_ticks) / kTicksPerSecond;
  return CivilTime{
      .year = local.wYear,
      .month = local.wMonth,
      .day = local.wDay,
      .hour = local.wHour,
      .minute = local.wMinute,
      .second = local.wSecond,
      .utc_offset_seconds = static_cast<int>(offset_seconds),
  };
}

}  // namespace vell::platform
