/*
 * Renders instants as ISO text or as a stamp with a Pacific label. An instant is first floored to
 * whole seconds, then split into calendar fields by the platform's local zone, or by the UTC
 * arithmetic here when the platform gives no answer, and only then formatted. LocalIsoTimes
 * follows the same path with the zone it holds.
 */
#include "common/time/time_text.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace vell {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// The proleptic Gregorian date of a day count from 1970-01-01, valid over
// the whole range that 64-bit seconds reach.
platform::CivilTime civil_from_days(std::int64_t days) {
  // Years are counted from 1 March, which puts the leap day last, where it shifts no other month.
  const std::int64_t shifted = days + 719'468;  // from 0000-03-01
  // Rounds down for negative days as well: -1 gives (-1 - 146096) / 146097 = -1, so day_of_era
  // stays within 0 to 146096.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146'096) / 146'097;
  const std::int64_t day_of_era = shifted - era * 146'097;
  // Takes out the leap days before dividing by 365. Day 1460, a 29 February, gives 1459 / 365 = 3;
  // undivided by this correction it would fall into year 4.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March hold 153 days. Day 30 gives 152 / 153 = 0, March; day 31 gives 157 /
  // 153 = 1, April, and the day formula below makes it 31 - 31 + 1 = 1.
  const std::int64_t march_month = (5 * day_of_year + 2) / 153;
  const int month = static_cast<int>(march_month < 10 ? march_month + 3 : march_month - 9);
  platform::CivilTime civil;
  // January and February close a March-based year but belong to the next calendar year.
  civil.year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  civil.month = month;
  civil.day = static_cast<int>(day_of_year - (153 * march_month + 2) / 5 + 1);
  return civil;
}

// Instants the system calendar cannot hold are shown in UTC, so that every
// epoch still renders as a valid, ordered time.
platform::CivilTime utc_civil_time(std::int64_t epoch_seconds) {
  std::int64_t days = epoch_seconds / kSecondsPerDay;
  std::int64_t second_of_day = epoch_seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a step back: -1 becomes day -1,
  // second 86399, which is 1969-12-31 23:59:59.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  platform::CivilTime civil = civil_from_days(days);
  civil.hour = static_cast<int>(second_of_day / 3600);
  civil.minute = static_cast<int>(second_of_day / 60 % 60);
  civil.second = static_cast<int>(second_of_day % 60);
  return civil;
}

platform::CivilTime civil_time_at(std::int64_t epoch_seconds) {
  if (auto local = platform::local_time_at(epoch_seconds)) return *local;
  return utc_civil_time(epoch_seconds);
}

std::int64_t whole_seconds(std::chrono::system_clock::time_point instant) {
  // Floor, not a cast: half a second before the epoch is second -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
}

// At least four digits; negative years keep their sign in front.
std::string render_year(std::int64_t year) {
  // Negating as unsigned is defined even for the lowest int64. With the sign kept apart from the
  // padding, -5 renders as "-0005".
  const std::uint64_t magnitude =
      year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  return fmt::format("{}{:04}", year < 0 ? "-" : "", magnitude);
}

std::string render_date_time(const platform::CivilTime& time, char separator) {
  return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}", render_year(time.year), time.month, time.day,
                     separator, time.hour, time.minute, time.second);
}

// Seconds of an offset (historic zones have them) are dropped, as %:z does.
std::string render_offset(int offset_seconds) {
  // Widened first, because abs of the lowest int would overflow.
  const std::int64_t magnitude = std::abs(static_cast<std::int64_t>(offset_seconds));
  return fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
}

std::string_view pacific_label(int offset_seconds) {
  // The offset alone decides: -25,200 is seven hours behind UTC, -28,800 eight.
  switch (offset_seconds) {
    case -25'200: return "PDT";
    case -28'800: return "PST";
    default: return "PT";
  }
}

}  // namespace

std::string render_iso(const platform::CivilTime& time) {
  return render_date_time(time, 'T') + render_offset(time.utc_offset_seconds);
}

std::string render_stamp(const platform::CivilTime& time) {
  return fmt::format("{} {}", render_date_time(time, ' '), pacific_label(time.utc_offset_seconds));
}

std::string local_iso_time(std::chrono::system_clock::time_point instant) {
  return local_iso_time(whole_seconds(instant));
}

std::string local_iso_time(std::int64_t epoch_seconds) { return render_iso(civil_time_at(epoch_seconds)); }

std::string LocalIsoTimes::at(std::chrono::system_clock::time_point instant) const {
  return at(whole_seconds(instant));
}

std::string LocalIsoTimes::at(std::int64_t epoch_seconds) const {
  const auto local = zone_.at(epoch_seconds);
  // Same fallback as civil_time_at, but asking the held zone instead of the system.
  return render_iso(local ? *local : utc_civil_time(epoch_seconds));
}

std::string local_stamp_now() {
  return render_stamp(civil_time_at(whole_seconds(std::chrono::system_clock::now())));
}

}  // namespace vell
