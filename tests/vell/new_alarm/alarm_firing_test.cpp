#include "vell/new_alarm/alarm_firing.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/platform/fs.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/time/time_text.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "support/temp_home.hpp"
#include "vell/new_alarm/firing_intent.hpp"
#include "vell/new_alarm/pulse_json.hpp"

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

  // The messages of the alarms in the spool, in spool order.
  std::vector<std::string> spooled_alarms() {
    std::vector<std::string> messages;
    for (const auto& body : spooled_bodies()) messages.push_back(body.substr(body.find("): ") + 3));
    return messages;
  }

  // The firing intent that the spool keeps for agent "a".
  std::optional<std::string> intent_in_spool() {
    SpoolConnection spool{"a"};
    auto kept = kept_intent(spool, vellery_dir());
    EXPECT_TRUE(kept) << kept.error().display();
    return kept ? *kept : std::nullopt;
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
  // The batch kept its intent in the spool, committed with the alarm.
  EXPECT_TRUE(intent_in_spool());
  EXPECT_FALSE(platform::path_exists(intent_path(pulse_file)));

  // A new listener here (the first one killed) finds the intent.
  const PulseCache restarted = scan_pulse_file(pulse_file, "a");
  EXPECT_EQ(restarted.entries.size(), 1u);
  EXPECT_EQ(spooled_bodies().size(), 1u);
  EXPECT_FALSE(platform::path_exists(intent_path(pulse_file)));
  EXPECT_FALSE(intent_in_spool());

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
  EXPECT_FALSE(intent_in_spool());
  EXPECT_EQ(spooled_bodies().size(), 2u);
}

// How one firing stores its alarms: in one batch, its intent kept in the
// spool, or one at a time (tracing on), its intent in the intent file.
enum class Course { batch, one_at_a_time };

DrainOutcome fire_by(Course course, PulseCache& cache, const fs::path& pulse_file) {
  std::optional<testing::ScopedEnv> trace;
  if (course == Course::one_at_a_time) trace.emplace("QUV_TRACE", "1");
  CaptureStderr();
  DrainOutcome fired = fire_due_into_cache(cache, "a", pulse_file);
  (void)GetCapturedStderr();
  return fired;
}

// Two firings in a row, the first one's alarm still in the pulse file, and
// the listener killed before either is taken out: whatever course each
// took, the next listener stores nothing twice and takes both out. With an
// intent in the spool and one in the file, the file is the newer one and
// carries the first firing's alarm on.
TEST_F(AlarmFiring, TwoFiringsLeftInTheSpoolAndTheIntentFileAreCompletedTogether) {
  for (const auto& [first, second] :
       {std::pair{Course::batch, Course::one_at_a_time}, std::pair{Course::one_at_a_time, Course::batch}}) {
    SCOPED_TRACE(first == Course::batch ? "batch, then one at a time" : "one at a time, then batch");
    const testing::ScopedTempHome scratch;
    const fs::path pulses = pulse_file_path("a");
    const std::int64_t t = now();
    add_alarm("a", t - 1, "first");
    add_alarm("a", t + 100, "later");
    PulseCache cache = load_pulse_cache(pulses);
    EXPECT_EQ(fire_by(first, cache, pulses).fired, 1u);
    add_alarm("a", t - 1, "second");
    EXPECT_EQ(fire_by(second, cache, pulses).fired, 1u);

    const PulseCache restarted = scan_pulse_file(pulses, "a");
    EXPECT_EQ(spooled_alarms(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(load_pulse_cache(pulses).entries, (std::vector<PulseEntry>{{t + 100, "later"}}));
    EXPECT_EQ(restarted.entries, load_pulse_cache(pulses).entries);
    EXPECT_FALSE(platform::path_exists(intent_path(pulses)));
    EXPECT_FALSE(intent_in_spool());
  }
}

// The removal of a spool's intent is not synced, so a power loss can undo
// it. Such a stale intent speaks for alarms that left the pulse file long
// ago; the next listener must neither store them again nor take out what
// was added since, not even an alarm equal to one of them.
TEST_F(AlarmFiring, AStaleIntentInTheSpoolIsHarmless) {
  const std::int64_t t = now();
  add_alarm("a", t - 1, "once");
  add_alarm("a", t + 100, "later");
  PulseCache cache = load_pulse_cache(pulse_file);
  const auto fired = fire_due_into_cache(cache, "a", pulse_file);
  const auto stale = intent_in_spool();
  ASSERT_TRUE(stale);
  take_out_fired(cache, pulse_file, fired);
  ASSERT_FALSE(intent_in_spool());
  {
    auto batch = SpoolBatch::begin("a", vellery_dir());
    ASSERT_TRUE(batch) << batch.error().display();
    ASSERT_TRUE(batch->keep_intent(*stale));
    ASSERT_TRUE(batch->commit());
  }
  add_alarm("a", t - 1, "once");
  add_alarm("a", t - 1, "new");

  const PulseCache restarted = scan_pulse_file(pulse_file, "a");
  EXPECT_EQ(spooled_alarms(), (std::vector<std::string>{"once", "once", "new"}));
  EXPECT_EQ(load_pulse_cache(pulse_file).entries, (std::vector<PulseEntry>{{t + 100, "later"}}));
  EXPECT_EQ(restarted.entries, load_pulse_cache(pulse_file).entries);
  EXPECT_FALSE(intent_in_spool());
}

// Intent files as listeners have written them, digests and all: the next
// listener still tells by them whether the pulse file was rewritten. The
// first was written before the rewrite, so its alarm leaves the file; the
// second after it, so the equal alarm added since stays.
TEST_F(AlarmFiring, AnIntentFileOfAnEarlierListenerIsCompleted) {
  const std::string later = R"({"epoch":4102444801,"message":"later"})";
  const std::string fired = R"({"epoch":4102444800,"message":"x"})";
  const std::string alarms = R"("alarms":[{"epoch":4102444800,"message":"x","body":null}]})";
  const std::string after = R"("after":{"count":1,"digest":"5f2643ef5842b475"},)";
  struct Case {
    std::string name, file, intent, left;
  };
  const Case cases[] = {
      {"before the rewrite", "[" + fired + "," + later + "]",
       R"({"spool_after":0,"before":{"count":2,"digest":"9cf8f6df2df0f492"},)" + after + alarms,
       "[\n  " + later + "\n]"},
      {"after the rewrite", "[" + later + "," + fired + "]",
       R"({"spool_after":0,"before":null,)" + after + alarms, "[" + later + "," + fired + "]"},
  };
  for (const auto& [name, file, intent, left] : cases) {
    SCOPED_TRACE(name);
    const testing::ScopedTempHome scratch;
    const fs::path pulses = pulse_file_path("a");
    testing::write_text(pulses, file);
    testing::write_text(intent_path(pulses), intent);
    (void)scan_pulse_file(pulses, "a");
    EXPECT_EQ(parse_pulse_array(testing::read_text(pulses)), parse_pulse_array(left));
    EXPECT_FALSE(platform::path_exists(intent_path(pulses)));
    EXPECT_TRUE(spooled_bodies().empty());
  }
}

// A spool where the batch cannot keep its intent: the batch is rolled
// back and the alarms go one at a time under an intent file, each stored
// once and without an error line, since each insert succeeds.
TEST_F(AlarmFiring, ABatchThatCannotKeepItsIntentStoresItsAlarmsOneAtATime) {
  {
    auto batch = SpoolBatch::begin("a", vellery_dir());
    ASSERT_TRUE(batch) << batch.error().display();
    ASSERT_TRUE(batch->commit());
    auto connection = sqlite::open_store(spool_path(agent_path(vellery_dir(), "a")));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute("CREATE TABLE firing_intent (unrelated TEXT)"));
  }
  const std::int64_t t = now();
  add_alarm("a", t - 1, "one");
  add_alarm("a", t - 1, "two");
  PulseCache cache = load_pulse_cache(pulse_file);
  CaptureStderr();
  const auto fired = fire_due_into_cache(cache, "a", pulse_file);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(fired.fired, 2u);
  EXPECT_EQ(spooled_alarms(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(platform::path_exists(intent_path(pulse_file)));
  take_out_fired(cache, pulse_file, fired);
  EXPECT_EQ(testing::read_text(pulse_file), "[]");
  EXPECT_FALSE(platform::path_exists(intent_path(pulse_file)));
}

// While installed, every sync of a spool's log fails, as on a failing disk.
struct FailingSyncs {
  FailingSyncs() {
    sqlite::inject_sync_faults([] { return true; });
  }
  ~FailingSyncs() { sqlite::inject_sync_faults(nullptr); }
  FailingSyncs(const FailingSyncs&) = delete;
  FailingSyncs& operator=(const FailingSyncs&) = delete;
};

// A batch commits its alarms unsynced and syncs the spool only before the
// pulse file lets go of them. When that sync fails the alarms stay in the
// file under their intent, whether the listener goes on or starts again,
// and leave it once a sync succeeds: each stored once, none lost.
TEST_F(AlarmFiring, FiredAlarmsStayInThePulseFileUntilTheSpoolIsSynced) {
  enum class Then { next_pass, restart };
  for (const Then then : {Then::next_pass, Then::restart}) {
    SCOPED_TRACE(then == Then::next_pass ? "the next pass" : "a restart");
    const testing::ScopedTempHome scratch;
    const fs::path pulses = pulse_file_path("a");
    const std::int64_t t = now();
    const std::vector<PulseEntry> later{{t + 100, "later"}};
    add_alarm("a", t - 1, "first");
    add_alarm("a", t + 100, "later");
    SpoolConnection spool{"a"};
    PulseCache cache = load_pulse_cache(pulses);
    DrainOutcome fired = fire_due_into_cache(cache, spool, pulses);
    std::vector<std::string> expected{"first"};
    {
      const FailingSyncs failing;
      take_out_fired(cache, spool, pulses, fired);
      EXPECT_EQ(load_pulse_cache(pulses).entries.size(), 2u) << "rewritten before the spool was synced";
      if (then == Then::restart) {
        (void)scan_pulse_file(pulses, "a");
        EXPECT_EQ(load_pulse_cache(pulses).entries.size(), 2u) << "rewritten at start-up without a sync";
      }
    }
    EXPECT_EQ(spooled_alarms(), expected);
    EXPECT_TRUE(intent_in_spool());

    if (then == Then::next_pass) {
      add_alarm("a", t - 1, "second");
      expected.push_back("second");
      fired = fire_due_into_cache(cache, spool, pulses);
      take_out_fired(cache, spool, pulses, fired);
      EXPECT_TRUE(cache.unremoved.empty());
    } else {
      EXPECT_EQ(scan_pulse_file(pulses, "a").entries, later);
    }
    EXPECT_EQ(load_pulse_cache(pulses).entries, later);
    EXPECT_EQ(spooled_alarms(), expected);
    EXPECT_FALSE(intent_in_spool());
    EXPECT_FALSE(platform::path_exists(intent_path(pulses)));
  }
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
