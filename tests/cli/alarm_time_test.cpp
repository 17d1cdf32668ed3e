// Alarm times as written on the command line, and the warnings for those
// that fire at once.

#include "vell/cli/alarm_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/platform/time_zone.hpp"

namespace vell::cli {
namespace {

constexpr std::int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z

TEST(AlarmTime, EveryFormReadsAsItsInstant) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> epoch;
  };
  // 09:30 UTC is 34'200 seconds after kNow, hence 1767259800. An offset of +01:00 takes 3600 off
  // that, and -0230 adds 9000. The last case fits 64 bits by itself, but adding kNow would
  // overflow, so it must be refused and not wrap round.
  for (const auto& c : {
           Case{"1767225600", 1767225600},
           Case{"-5", -5},
           Case{"+90", kNow + 90},
           Case{"+90s", kNow + 90},
           Case{"+5m", kNow + 300},
           Case{"+2h", kNow + 7200},
           Case{"+1d", kNow + 86400},
           Case{"2026-01-01T09:30:00Z", 1767259800},
           Case{"2026-01-01T09:30Z", 1767259800},
           Case{"2026-01-01 09:30:00Z", 1767259800},
           Case{"2026-01-01T09:30:00+01:00", 1767256200},
           Case{"2026-01-01T09:30:00-0230", 1767268800},
           Case{"2024-02-29T00:00:00Z", 1709164800},
           // Not times at all, or times that do not exist.
           Case{"tomorrow", std::nullopt},
           Case{"+", std::nullopt},
           Case{"+-5", std::nullopt},
           Case{"+5x", std::nullopt},
           Case{"12x", std::nullopt},
           Case{"2026-02-30T00:00:00Z", std::nullopt},
           Case{"2026-01-01T24:00:00Z", std::nullopt},
           Case{"2026-01-01T09:30:00+25:00", std::nullopt},
           Case{"2026-01-01", std::nullopt},
           Case{"+9223372036854775807", std::nullopt},
       }) {
    EXPECT_EQ(parse_alarm_target(c.text, kNow), c.epoch) << c.text;
  }
}

TEST(AlarmTime, ALocalTimeIsTheInstantWhoseLocalClockShowsIt) {
  // Without a zone the result depends on the machine the test runs on, so no fixed number can be
  // expected; the instant is turned back into local time instead.
  const auto epoch = parse_alarm_target("2026-07-01T12:34:56", kNow);
  ASSERT_TRUE(epoch);
  const auto local = platform::local_time_at(*epoch);
  ASSERT_TRUE(local);
  // The offset is copied from the result, so only the date and the clock fields are really
  // compared.
  EXPECT_EQ((platform::CivilTime{.year = 2026,
                                 .month = 7,
                                 .day = 1,
                                 .hour = 12,
                                 .minute = 34,
                                 .second = 56,
                                 .utc_offset_seconds = local->utc_offset_seconds}),
            *local);
}

TEST(AlarmTime, OnlyTimesThatFireAtOnceAreWarnedAbout) {
  EXPECT_EQ(alarm_time_warning("+5", kNow + 5, kNow), std::nullopt);
  // An alarm due exactly now is not yet in the past and gets no warning.
  EXPECT_EQ(alarm_time_warning("1767225600", kNow, kNow), std::nullopt);
  const auto small = alarm_time_warning("3", 3, kNow);
  ASSERT_TRUE(small);
  EXPECT_NE(small->find("write +3"), std::string::npos) << *small;
  // 600 seconds back reads "10m ago". A number this close to now is plainly a Unix time, so the
  // hint to write it with a plus sign must be absent.
  const auto past = alarm_time_warning("1767225000", kNow - 600, kNow);
  ASSERT_TRUE(past);
  EXPECT_NE(past->find("10m ago"), std::string::npos) << *past;
  EXPECT_EQ(past->find("write +"), std::string::npos) << *past;
}

TEST(AlarmTime, SpansShowTheirTwoLargestUnits) {
  EXPECT_EQ(span_text(0), "0s");
  EXPECT_EQ(span_text(45), "45s");
  EXPECT_EQ(span_text(303), "5m 3s");
  EXPECT_EQ(span_text(7200), "2h");
  EXPECT_EQ(span_text(7260), "2h 1m");
  // The minutes are zero and the 59 seconds are a third unit, so both are left out. The next case
  // shows that a negative span prints its size without a sign.
  EXPECT_EQ(span_text(3 * 86400 + 4 * 3600 + 59), "3d 4h");
  EXPECT_EQ(span_text(-90), "1m 30s");
}

}  // namespace
}  // namespace vell::cli
