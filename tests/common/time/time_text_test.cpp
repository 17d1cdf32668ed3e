/*
 * Checks how instants and broken-down local times are turned into ISO text with a numeric offset
 * and into a stamp with a Pacific label. A table of fixed CivilTime values drives the two render
 * functions directly, so those cases need neither a clock nor a zone. Tests that must hold in
 * whatever zone the machine has compare one function's result with another's, or use instants so
 * extreme that they come out in UTC. Exact local texts are expected only in the two zone fixtures,
 * whose SetUp skips the test unless TZ names their zone.
 */
#include "common/time/time_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>

#include "common/platform/env.hpp"

namespace vell {
namespace {

using platform::CivilTime;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// The cast is needed because nanoseconds do not convert implicitly to a clock duration with a
// coarser tick.
system_clock::time_point at(std::chrono::nanoseconds since_epoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

// One row: a local time with its offset from UTC in seconds, east positive, and the two texts
// expected for it. An offset of -25200 is -7 * 3600, hence "-07:00" in iso and "PDT" in stamp.
struct RenderCase {
  const char* name;
  CivilTime time;
  const char* iso;
  const char* stamp;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for a parameter
// instead of its raw bytes.
void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

class LocalTimeRender : public ::testing::TestWithParam<RenderCase> {};

TEST_P(LocalTimeRender, RendersBothForms) {
  EXPECT_EQ(render_iso(GetParam().time), GetParam().iso);
  EXPECT_EQ(render_stamp(GetParam().time), GetParam().stamp);
}

// The label follows the exact offset: -25200 gives PDT, -28800 gives PST and anything else PT, so
// one second off (-25199) already loses PDT. Offset seconds are cut toward zero: 28378 is 7 h 52
// min 58 s, written "-07:52". Years are padded to four digits with the sign not counted, so -1
// becomes "-0001". The lowest year has no positive counterpart in 64 bits, so its digits cannot
// come from simply negating it. Row names become test names and must stay unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalTimeRender,
    ::testing::Values(
        RenderCase{"PacificSummer",
                   {2024, 6, 10, 5, 13, 20, -25200},
                   "2024-06-10T05:13:20-07:00",
                   "2024-06-10 05:13:20 PDT"},
        RenderCase{"PacificWinter",
                   {2023, 12, 31, 16, 0, 0, -28800},
                   "2023-12-31T16:00:00-08:00",
                   "2023-12-31 16:00:00 PST"},
        RenderCase{"Utc", {1970, 1, 1, 0, 0, 0, 0}, "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00 PT"},
        RenderCase{
            "India", {2024, 2, 29, 23, 59, 59, 19800}, "2024-02-29T23:59:59+05:30", "2024-02-29 23:59:59 PT"},
        RenderCase{"AheadOfUtcKeepsOwnClock",
                   {2024, 7, 1, 14, 5, 9, 7200},
                   "2024-07-01T14:05:09+02:00",
                   "2024-07-01 14:05:09 PT"},
        RenderCase{"SevenHoursAheadIsNotPdt",
                   {2024, 7, 1, 1, 2, 3, 25200},
                   "2024-07-01T01:02:03+07:00",
                   "2024-07-01 01:02:03 PT"},
        RenderCase{"OneSecondOffPdt",
                   {2024, 7, 1, 1, 2, 3, -25199},
                   "2024-07-01T01:02:03-06:59",
                   "2024-07-01 01:02:03 PT"},
        RenderCase{"OffsetSecondsDropped",
                   {1883, 11, 18, 3, 4, 5, -28378},
                   "1883-11-18T03:04:05-07:52",
                   "1883-11-18 03:04:05 PT"},
        RenderCase{
            "SmallYearPadded", {5, 3, 4, 1, 2, 3, 0}, "0005-03-04T01:02:03+00:00", "0005-03-04 01:02:03 PT"},
        RenderCase{"YearZero", {0, 1, 1, 0, 0, 0, 0}, "0000-01-01T00:00:00+00:00", "0000-01-01 00:00:00 PT"},
        RenderCase{"NegativeYearPadded",
                   {-1, 1, 1, 0, 0, 0, 0},
                   "-0001-01-01T00:00:00+00:00",
                   "-0001-01-01 00:00:00 PT"},
        RenderCase{"LongNegativeYear",
                   {-12345, 1, 1, 0, 0, 0, 0},
                   "-12345-01-01T00:00:00+00:00",
                   "-12345-01-01 00:00:00 PT"},
        RenderCase{"FiveDigitYear",
                   {10000, 1, 1, 0, 0, 0, 0},
                   "10000-01-01T00:00:00+00:00",
                   "10000-01-01 00:00:00 PT"},
        RenderCase{"LowestYear",
                   {std::numeric_limits<std::int64_t>::min(), 1, 1, 0, 0, 0, 0},
                   "-9223372036854775808-01-01T00:00:00+00:00",
                   "-9223372036854775808-01-01 00:00:00 PT"}),
    [](const auto& info) { return std::string(info.param.name); });

// Instants beyond every calendar are still rendered, in UTC, whatever the
// machine's zone.
TEST(LocalTimeFallback, ExtremeEpochsRenderInUtc) {
  EXPECT_EQ(local_iso_time(std::numeric_limits<std::int64_t>::max()), "292277026596-12-04T15:30:07+00:00");
  // The time of day has to be floored for negative epochs: this one leaves a remainder of -55808
  // seconds in its day, which counts as 86400 - 55808 = 30592, or 08:29:52.
  EXPECT_EQ(local_iso_time(std::numeric_limits<std::int64_t>::min()), "-292277022657-01-27T08:29:52+00:00");
}

TEST(LocalTimeFallback, FractionsOfASecondAreDropped) {
  const std::int64_t noon = 1718020800;  // 2024-06-10T12:00:00Z
  EXPECT_EQ(local_iso_time(at(seconds(noon) + milliseconds(999))), local_iso_time(noon));
  EXPECT_EQ(local_iso_time(at(seconds(noon) + nanoseconds(1))), local_iso_time(noon));
  // Before 1970 the fraction still falls to the earlier second.
  EXPECT_EQ(local_iso_time(at(milliseconds(-500))), local_iso_time(std::int64_t{-1}));
  EXPECT_EQ(local_iso_time(at(nanoseconds(-1))), local_iso_time(std::int64_t{-1}));
  // Flooring here also crosses a day: -86400 is midnight UTC, and one millisecond earlier belongs
  // to -86401, the last second of the day before.
  EXPECT_EQ(local_iso_time(at(seconds(-86400) - milliseconds(1))), local_iso_time(std::int64_t{-86401}));
}

// Works the label out from the ISO text, independently of the stamp under test. The sign is part
// of the suffix, so "+07:00" yields PT.
const char* label_for_offset(const std::string& iso) {
  if (iso.ends_with("-07:00")) return "PDT";
  if (iso.ends_with("-08:00")) return "PST";
  return "PT";
}

// The stamp shows the same local clock as the ISO form, with the label that
// the offset in force calls for.
TEST(LocalTimeNow, StampMatchesIsoTimeOfTheSameMoment) {
  std::string before, stamp, after;
  // The stamp function takes no instant, so its reading is bracketed by two others. When both
  // agree, the stamp was taken in that same second; when a second ticked over in between, the
  // round is repeated, at most five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    before = local_iso_time(system_clock::now());
    stamp = local_stamp_now();
    after = local_iso_time(system_clock::now());
    if (before == after) break;
  }
  ASSERT_EQ(before, after) << "the clock kept ticking between readings";
  ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PDT|PST|PT))"))) << stamp;
  // The first 19 characters are the date and time without the offset, as in "2024-06-10T05:13:20";
  // index 10 is the T, which the stamp writes as a space.
  std::string expected = before.substr(0, 19) + " " + label_for_offset(before);
  expected[10] = ' ';
  EXPECT_EQ(stamp, expected);
}

// The zone suites need the zone set before the process starts (the Windows
// side reads it only then), so CTest runs them with TZ set; any other run
// skips them.
bool zone_is(std::initializer_list<std::string_view> names) {
  const auto zone = platform::get_env("TZ");
  // With TZ unset the zone is unknown, so the suites skip even on a machine that happens to be in
  // the right zone.
  if (!zone) return false;
  for (const auto name : names) {
    if (*zone == name) return true;
  }
  return false;
}

// One zone lookup for many instants renders each as a lookup of its own
// does, in whatever zone the run has, the calendar's edges included.
TEST(LocalIsoTimes, RenderAsLocalIsoTimeDoes) {
  const LocalIsoTimes batch;
  for (const std::int64_t epoch :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1710064799}, std::int64_t{1710064800},
        std::int64_t{1730624399}, std::int64_t{1730624400}, std::int64_t{1718021600},
        std::int64_t{-12000000000}, std::int64_t{253402300800}, std::int64_t{1000000000000000},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(batch.at(epoch), local_iso_time(epoch)) << "epoch " << epoch;
  }
  // Read once, so that both calls render the same instant even if a second begins between them.
  const auto now = system_clock::now();
  EXPECT_EQ(batch.at(now), local_iso_time(now));
}

class LocalTimeInUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running at all.
    if (!zone_is({"UTC", "UTC0", "Etc/UTC"})) GTEST_SKIP() << "needs TZ=UTC from the start";
  }
};

// 1718021600 is 800 seconds past noon, hence 12:13:20.
TEST_F(LocalTimeInUtc, IsoTimeEndsInZeroOffset) {
  EXPECT_EQ(local_iso_time(std::int64_t{1718021600}), "2024-06-10T12:13:20+00:00");
  EXPECT_EQ(local_iso_time(std::int64_t{0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(local_iso_time(at(milliseconds(-500))), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(local_iso_time(at(seconds(1718020800) + milliseconds(999))), "2024-06-10T12:00:00+00:00");
  EXPECT_TRUE(local_iso_time(system_clock::now()).ends_with("+00:00"));
}

// Whether the system calendar or the fallback renders these, UTC text is
// the same: the seam between the two does not show.
TEST_F(LocalTimeInUtc, CalendarEdgesRenderContinuously) {
  EXPECT_EQ(local_iso_time(std::int64_t{-12000000000}), "1589-09-26T02:40:00+00:00");
  EXPECT_EQ(local_iso_time(std::int64_t{-62167219200}), "0000-01-01T00:00:00+00:00");
  // Exactly 365 days (31536000 seconds) before the line above: year 0 exists and directly follows
  // year -1.
  EXPECT_EQ(local_iso_time(std::int64_t{-62198755200}), "-0001-01-01T00:00:00+00:00");
  EXPECT_EQ(local_iso_time(std::int64_t{253402300800}), "10000-01-01T00:00:00+00:00");
  EXPECT_EQ(local_iso_time(std::int64_t{1200110860800}), "40000-01-01T00:00:00+00:00");
  EXPECT_EQ(local_iso_time(std::int64_t{1000000000000000}), "31690708-07-05T01:46:40+00:00");
}

TEST_F(LocalTimeInUtc, StampEndsInPlainPacificLabel) {
  const std::string stamp = local_stamp_now();
  EXPECT_TRUE(stamp.ends_with(" PT")) << stamp;
}

class LocalTimeInLosAngeles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names are compared whole, so the spelling with a leading colon has to be listed too.
    if (!zone_is({"America/Los_Angeles", ":America/Los_Angeles"})) {
      GTEST_SKIP() << "needs TZ=America/Los_Angeles from the start";
    }
  }
};

// Each instant carries the offset in force at that instant, not the one in
// force now: whatever the season of the run, both kinds appear.
TEST_F(LocalTimeInLosAngeles, InstantsCarryTheirOwnOffset) {
  // The paired rows are one second apart across a change of offset. In March the clock jumps from
  // 01:59:59 to 03:00:00; in November it falls back to 01:00:00, and only the offset tells the
  // repeated hour from the first.
  const struct {
    std::int64_t epoch;
    const char* iso;
  } cases[] = {
      {1718021600, "2024-06-10T05:13:20-07:00"},
      {1704067200, "2023-12-31T16:00:00-08:00"},
      {1710064799, "2024-03-10T01:59:59-08:00"},  // last second of winter time
      {1710064800, "2024-03-10T03:00:00-07:00"},
      {1730624399, "2024-11-03T01:59:59-07:00"},  // last second of summer time
      {1730624400, "2024-11-03T01:00:00-08:00"},
  };
  const LocalIsoTimes batch;
  for (const auto& c : cases) {
    EXPECT_EQ(local_iso_time(c.epoch), c.iso) << "epoch " << c.epoch;
    // The same batch object serves both seasons, so a single offset fixed at its construction
    // would fail some of the rows.
    EXPECT_EQ(batch.at(c.epoch), c.iso) << "epoch " << c.epoch;
  }
}

TEST_F(LocalTimeInLosAngeles, StampCarriesPacificLabel) {
  const std::string iso = local_iso_time(system_clock::now());
  ASSERT_TRUE(iso.ends_with("-07:00") || iso.ends_with("-08:00")) << iso;
  const std::string stamp = local_stamp_now();
  // Either label passes, since the stamp is a later reading than the ISO text and is not tied to
  // its offset.
  EXPECT_TRUE(stamp.ends_with(" PDT") || stamp.ends_with(" PST")) << stamp;
}

}  // namespace
}  // namespace vell
