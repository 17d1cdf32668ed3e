#include "vell/new_alarm/alarm_firing.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/platform/fs.hpp"
#include "common/spool/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/time/time_text.hpp"
#include "common/vellery/home.hpp"
#include "support/temp_home.hpp"
#include "vell/new_alarm/firing_intent.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::int64_t now() { return static_cast<std::int64_t>(now_secs()); }

class AlarmFiring : public ::testing::Test {
 protected:
  testing::ScopedTempHome home;
  testing::ScopedEnv trace{"QUV_TRACE", std::nullopt};
  fs::path pulse_file = pulse_file_path("a");

  std::vector<std::string> spooled_bodies() {
    std::vector<std::string> bodies;
    const auto pending = list_pending("a", vellery_dir());
    EXPECT_TRUE(pending) << pending.error().text;
    if (pending) {
      for (const auto& message : *pending) {
        EXPECT_EQ(message.from_id, "a");
        bodies.push_back(message.body);
      }
    }
    return bodies;
  }
};

TEST_F(AlarmFiring, FiresWhatIsDueKeepsTheRestInOrderAndNamesTheNextTarget) {
  const std::int64_t t = now();
  const std::vector<PulseEntry> entries{{t - 5, "past"}, {t + 10, "ten"}, {t + 3, "three"}, {t, "now"}};
  const auto outcome = fire_due(entries, "a");
  EXPECT_EQ(outcome.fired, (std::vector<PulseEntry>{{t - 5, "past"}, {t, "now"}}));
  EXPECT_EQ(outcome.remaining, (std::vector<PulseEntry>{{t + 10, "ten"}, {t + 3, "three"}}));
  EXPECT_EQ(next_due_epoch(outcome.remaining), t + 3);
  EXPECT_EQ(next_due_epoch(entries), t + 3) << "due entries never count as next";
  EXPECT_EQ(next_due_epoch({{t - 1, "due"}, {t - 100, "due"}}), std::nullopt);
  EXPECT_EQ(next_due_epoch({}), std::nullopt);

  const auto bodies = spooled_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].starts_with("TIMED PULSE (target=" + local_iso_time(t - 5) + "; fired="))
      << bodies[0];
  EXPECT_TRUE(bodies[0].ends_with("): past")) << bodies[0];
  EXPECT_TRUE(bodies[1].ends_with("): now")) << bodies[1];
}

TEST(TimedPulseBody, HasTheFixedShape) {
  EXPECT_EQ(timed_pulse_body("2024-06-10T05:13:20-07:00", "2024-06-10T05:13:21-07:00", "hello"),
            "TIMED PULSE (target=2024-06-10T05:13:20-07:00; fired=2024-06-10T05:13:21-07:00): hello");
}

TEST_F(AlarmFiring, DrainRewritesThePulseFileToEmptyBrackets) {
  add_alarm("a", now() - 1, "only");
  auto cache = load_pulse_cache(pulse_file);
  const auto drained = drain_due_into_cache(cache.entries, "a", pulse_file);
  EXPECT_EQ(drained.fired, 1u);
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_EQ(testing::read_text(pulse_file), "[]");
  EXPECT_EQ(drained.mtime, platform::file_stamp(pulse_file));
  EXPECT_EQ(spooled_bodies().size(), 1u);
}

// The listener's two halves: the alarm is in the spool, and still in the
// pulse file under its intent, until take_out_fired; a listener starting in
// between completes the firing without storing the alarm again.
TEST_F(AlarmFiring, FiredAlarmsLeaveThePulseFileOnlyAtTakeOutAndACrashBetweenStoresNothingTwice) {
  const std::int64_t t = now();
  const std::vector<PulseEntry> later{{t + 100, "later"}};
  add_alarm("a", t - 1, "first");
  add_alarm("a", t + 100, "later");
  auto cache = load_pulse_cache(pulse_file);
  const auto fired = fire_due_into_cache(cache, "a", pulse_file);
  EXPECT_EQ(fired.fired, 1u);
  EXPECT_TRUE(fired.take_out_pending);
  EXPECT_EQ(cache.entries, later);
  EXPECT_EQ(spooled_bodies().size(), 1u);
  EXPECT_EQ(load_pulse_cache(pulse_file).entries.size(), 2u);
  EXPECT_TRUE(platform::path_exists(intent_path(pulse_file)));

  // A new listener here (the first one killed) finds the intent.
  const PulseCache restarted = scan_pulse_file(pulse_file, "a");
  EXPECT_EQ(restarted.entries.size(), 1u);
  EXPECT_EQ(spooled_bodies().size(), 1u);
  EXPECT_FALSE(platform::path_exists(intent_path(pulse_file)));

  // The course without a crash: the alarm leaves the file at take_out_fired.
  add_alarm("a", t - 1, "second");
  cache = load_pulse_cache(pulse_file);
  const auto again = fire_due_into_cache(cache, "a", pulse_file);
  EXPECT_EQ(again.fired, 1u);
  take_out_fired(cache, pulse_file, again);
  EXPECT_EQ(load_pulse_cache(pulse_file).entries, later);
  EXPECT_EQ(cache.entries, load_pulse_cache(pulse_file).entries);
  EXPECT_TRUE(cache.unremoved.empty());
  EXPECT_EQ(cache.mtime, platform::file_stamp(pulse_file));
  EXPECT_FALSE(platform::path_exists(intent_path(pulse_file)));
  EXPECT_EQ(spooled_bodies().size(), 2u);
}

TEST_F(AlarmFiring, DrainWithNothingDueLeavesTheFileAlone) {
  add_alarm("a", now() + 100, "later");
  const auto before = testing::read_text(pulse_file);
  auto cache = load_pulse_cache(pulse_file);
  const auto drained = drain_due_into_cache(cache.entries, "a", pulse_file);
  EXPECT_EQ(drained.fired, 0u);
  EXPECT_FALSE(drained.mtime);
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(testing::read_text(pulse_file), before) << "purpose keys survive: no rewrite happened";
}

TEST_F(AlarmFiring, TraceLinesOfAnEmptyDrainAndOfAFiring) {
  testing::ScopedEnv on("QUV_TRACE", "1");
  std::vector<PulseEntry> empty;
  CaptureStderr();
  (void)drain_due_into_cache(empty, "a", pulse_file);
  EXPECT_EQ(GetCapturedStderr(),
            "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");
  EXPECT_FALSE(fs::exists(pulse_file));

  std::vector<PulseEntry> entries{{-1, "say \"hi\"\n"}, {now() + 100, "later"}};
  CaptureStderr();
  (void)drain_due_into_cache(entries, "a", pulse_file);
  const std::string lines = GetCapturedStderr();
  const std::string target = local_iso_time(-1);
  EXPECT_NE(lines.find("[DRAIN-DEBUG] called with 2 entries\n[DRAIN-DEBUG] now_secs()="), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(", entries: [(-1, \"say \\\"hi\\\"\\n\"), (" + std::to_string(entries.at(0).epoch) +
                       ", \"later\")]\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[FIRE] epoch=-1 target=" + target + " message=say \"hi\"\n\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[FIRE] spooled to a\n[DRAIN-DEBUG] fired=1, remaining=1\n"), std::string::npos)
      << lines;
}

TEST_F(AlarmFiring, SilentWithoutTraceUnlessTheSpoolWriteFails) {
  CaptureStderr();
  fire_alarm({1, "x"}, "a");
  EXPECT_EQ(GetCapturedStderr(), "");

  // A file where the agent directory should be: the spool cannot be opened.
  ASSERT_TRUE(platform::write_file(vellery_dir() / "b", "in the way"));
  std::vector<PulseEntry> entries{{1, "lost"}};
  const fs::path b_pulses = pulse_file_path("b");
  CaptureStderr();
  const auto drained = drain_due_into_cache(entries, "b", b_pulses);
  const std::string line = GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("[FIRE-ERROR] spool write failed for b: ")) << line;
  EXPECT_TRUE(line.ends_with("\n")) << line;
  EXPECT_GT(line.size(), std::string("[FIRE-ERROR] spool write failed for b: \n").size());
  EXPECT_EQ(drained.fired, 1u) << "a failed insert still counts as fired";
  EXPECT_EQ(testing::read_text(b_pulses), "[]");
}

TEST_F(AlarmFiring, AnExceptionFromTheStoreIsContained) {
  const SpoolWrite throwing = [](std::string_view, std::string_view, std::string_view,
                                 const fs::path&) -> std::expected<void, StoreError> {
    throw std::runtime_error("boom");
  };
  CaptureStderr();
  fire_alarm({1, "x"}, "a", throwing);
  EXPECT_EQ(GetCapturedStderr(), "[FIRE-PANIC] a: Any { .. }\n");
}

// The vellery directory is looked up inside the guard: a home that cannot
// be made stops this alarm with the panic line, not the listener's thread.
TEST_F(AlarmFiring, AVelleryDirectoryThatCannotBeMadeIsContained) {
  ASSERT_TRUE(platform::write_file(home.root() / "plain-file", "x"));
  const testing::ScopedEnv unusable("QUV_HOME", path_to_utf8(home.root() / "plain-file" / "home"));
  CaptureStderr();
  EXPECT_NO_THROW(fire_alarm({1, "x"}, "a"));
  EXPECT_EQ(GetCapturedStderr(), "[FIRE-PANIC] a: Any { .. }\n");
}

TEST_F(AlarmFiring, TargetsBeyondTheCalendarStillFire) {
  const std::vector<PulseEntry> entries{{INT64_MIN, "ancient"}};
  const auto outcome = fire_due(entries, "a");
  EXPECT_EQ(outcome.fired.size(), 1u);
  const auto bodies = spooled_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies[0].starts_with("TIMED PULSE (target=" + local_iso_time(INT64_MIN) + "; ")) << bodies[0];
}

}  // namespace
}  // namespace vell
