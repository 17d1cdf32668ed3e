/*
 * Alarm times typed by a user become epoch seconds here, and past ones get an explanation.
 * parse_alarm_target picks one of three readings from the position of the signs: a leading plus is
 * a span, a dash after the first character is an ISO date, anything else is a bare epoch number.
 * Each reading must consume the whole text or it yields nothing. alarm_time_warning takes the same
 * text with the parsed result, since its advice depends on how the time was written.
 */
#include "vell/cli/alarm_time.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <regex>

#include "common/platform/time_zone.hpp"
#include "common/time/time_text.hpp"

namespace vell::cli {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Bare numbers below this (about 1973) are not plausible alarm dates.
constexpr std::int64_t kSmallEpoch = 100'000'000;

// The whole text must be used up, so "12x" fails, as does a number too large for 64 bits.
// from_chars also accepts a leading minus, so callers that want digits only check the first
// character themselves.
std::optional<std::int64_t> whole_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> relative_target(std::string_view text, std::int64_t now) {
  std::int64_t unit = 1;
  // The empty case is tested first because back() needs at least one character.
  switch (text.empty() ? '\0' : text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: unit = 0;
  }
  // Only a recognised unit letter is cut off. With any other last character the text stays whole
  // and counts as seconds, so "90" is read as 90 while "5x" fails later in whole_number.
  if (unit != 0)
    text.remove_suffix(1);
  else
    unit = 1;
  // Keeps a second sign out: "+-5" would otherwise be read as minus five.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto count = whole_number(text);
  // The bound is tested by division so that neither the product nor the sum can overflow. For "5m"
  // at now = 1000, the count 5 is far below the limit and the result is 1000 + 5 * 60 = 1300.
  if (!count || *count > (kMax - now) / unit) return std::nullopt;
  return now + *count * unit;
}

// Seconds since the epoch of a civil time read as UTC.
std::optional<std::int64_t> civil_as_utc(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses days the calendar lacks, such as 30 February. Hour 24 and second 60 are refused
  // too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days{date}.time_since_epoch().count() * std::int64_t{86400} + hour * 3600 + minute * 60 + second;
}

// The instant whose local civil time is `as_utc` read back as local: the
// offset is looked up at the first guess and once more where it lands, so
// that a time just across a change of offset finds its own.
std::optional<std::int64_t> local_to_epoch(std::int64_t as_utc) {
  // Take a zone that goes from +1h to +2h at 01:00 UTC, and the local time 01:30 on that day. The
  // first look, at 01:30 UTC, finds +2h and lands on 23:30 the evening before; the second look
  // finds +1h there, which gives the right instant, 00:30 UTC.
  const auto first = platform::local_time_at(as_utc);
  if (!first) return std::nullopt;
  std::int64_t epoch = as_utc - first->utc_offset_seconds;
  const auto second = platform::local_time_at(epoch);
  if (!second) return std::nullopt;
  return as_utc - second->utc_offset_seconds;
}

std::optional<std::int64_t> iso_target(std::string_view text) {
  static const std::regex iso(
      R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?(Z|[+-]\d{2}:?\d{2})?)");
  std::cmatch match;
  if (!std::regex_match(text.data(), text.data() + text.size(), match, iso)) return std::nullopt;
  const auto number = [&](int group) {
    // The seconds group may be unmatched and then counts as 0. The pattern allows only two or four
    // digits per group, so atoi cannot overflow.
    return match[group].matched ? std::atoi(match[group].str().c_str()) : 0;
  };
  const auto as_utc = civil_as_utc(number(1), number(2), number(3), number(4), number(5), number(6));
  if (!as_utc) return std::nullopt;
  // Without a zone the time is local and needs the offset lookup; the other forms carry their own
  // offset.
  if (!match[7].matched) return local_to_epoch(*as_utc);
  const std::string zone = match[7].str();
  if (zone == "Z") return *as_utc;
  const std::string digits = zone.substr(1);
  const int hours = std::atoi(digits.substr(0, 2).c_str());
  // Minutes are taken from the end, so "0100" and "01:00" both work without looking for the colon.
  const int minutes = std::atoi(digits.substr(digits.size() - 2).c_str());
  if (hours > 23 || minutes > 59) return std::nullopt;
  const int offset = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
  // A zone ahead of UTC reaches the same clock time earlier, so its offset is subtracted:
  // 09:30+01:00 becomes 08:30 UTC.
  return *as_utc - offset;
}

}  // namespace

std::optional<std::int64_t> parse_alarm_target(std::string_view text, std::int64_t now) {
  if (text.starts_with('+')) return relative_target(text.substr(1), now);
  // The search starts at index 1 so that a leading minus, as in "-5", is not taken for a date
  // separator. The plus test has to come before this one.
  if (text.find('-', 1) != std::string_view::npos) return iso_target(text);
  if (text.starts_with('-')) {
    const auto magnitude = whole_number(text.substr(1));
    if (!magnitude || text.size() < 2 || text[1] < '0' || text[1] > '9') return std::nullopt;
    return -*magnitude;
  }
  return whole_number(text);
}

std::optional<std::string> alarm_time_warning(std::string_view text, std::int64_t epoch, std::int64_t now) {
  if (epoch >= now) return std::nullopt;
  const std::string local = local_iso_time(epoch);
  // Only a bare number gets the "+N" advice: "90" is read as epoch 90 and "+90" is suggested. A
  // date near 1970 contains a dash and gets the general message below.
  if (epoch >= 0 && epoch < kSmallEpoch && !text.starts_with('+') &&
      text.find('-') == std::string_view::npos) {
    return fmt::format(
        "{} is read as Unix time {} ({}), long past: the alarm fires at once. "
        "For {} seconds from now write +{}",
        text, epoch, local, text, text);
  }
  return fmt::format("{} means {}, {} ago: the alarm fires at once", text, local, span_text(now - epoch));
}

std::string span_text(std::int64_t seconds) {
  if (seconds < 0) seconds = -seconds;
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  constexpr Unit units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  for (std::size_t i = 0; i < std::size(units); ++i) {
    // Skips units larger than the span, except the last, so that 0 still comes out as "0s".
    if (seconds < units[i].size && i + 1 < std::size(units)) continue;
    const std::int64_t major = seconds / units[i].size;
    // The second unit is the next smaller one, rounded down, and is left out when zero. 7810
    // seconds give 2 hours and 610 / 60 = 10 minutes, "2h 10m"; 86405 seconds give just "1d",
    // since the 5 seconds do not fill an hour.
    const std::int64_t rest = i + 1 < std::size(units) ? (seconds % units[i].size) / units[i + 1].size : 0;
    if (rest == 0) return fmt::format("{}{}", major, units[i].name);
    return fmt::format("{}{} {}{}", major, units[i].name, rest, units[i + 1].name);
  }
  return "0s";
}

}  // namespace vell::cli
