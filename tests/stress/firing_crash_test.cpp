// A listener killed inside a firing: the next one completes the firing
// instead of repeating it, so that every alarm reaches the agent exactly
// once and the pulse file keeps only what has not fired.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/platform/fs.hpp"
#include "common/spool/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/vellery/home.hpp"
#include "stress/stress_support.hpp"
#include "vell/new_alarm/firing_intent.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell::stress {
namespace {

namespace fs = std::filesystem;
using testing::ChildStream;
using testing::ListenerProcess;

constexpr int kCrashed = 86;  // the helper's status when it ended itself at a firing point

// The alarm messages among the printed EVENT lines and the pending rows.
std::vector<std::string> printed_alarms(std::string_view output) {
  std::vector<std::string> messages;
  for (const auto& event : alarm_events(output)) messages.push_back(event.message);
  return messages;
}

std::vector<std::string> pending_alarms(const StressHome& home, std::string_view agent) {
  std::vector<std::string> messages;
  for (const auto& body : home.pending_bodies(agent)) messages.push_back(pulse_message(body).value_or(body));
  return messages;
}

std::size_t alarm_rows(const StressHome& home, std::string_view agent) {
  std::size_t rows = 0;
  for (const auto& row : home.spool_rows(agent)) rows += pulse_message(row.body).has_value() ? 1 : 0;
  return rows;
}

// The intent that a killed firing left: the intent file, and the one kept in the spool.
struct KeptIntents {
  bool file = false;
  bool spool = false;
};

KeptIntents kept_intents(std::string_view agent, const fs::path& pulse_file) {
  SpoolConnection spool{std::string(agent)};
  const auto kept = kept_intent(spool, vellery_dir());
  EXPECT_TRUE(kept) << kept.error().display();
  return KeptIntents{.file = platform::path_exists(intent_path(pulse_file)), .spool = kept && *kept};
}

// How the killed firings store their alarms: in one batch, its intent kept
// in the spool beside the rows, or one at a time (as with tracing on),
// their intent in the intent file first, as a listener of an older
// version keeps it too.
enum class Course { batch, one_at_a_time };
void PrintTo(Course course, std::ostream* out) {
  *out << (course == Course::batch ? "batch" : "one at a time");
}

struct CrashCase {
  std::string name;
  std::vector<std::string> points;  // one killed process per point, in turn
};
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class FiringCrash : public ::testing::TestWithParam<std::tuple<CrashCase, Course>> {};

TEST_P(FiringCrash, TheNextListenerCompletesTheFiringInsteadOfRepeatingIt) {
  const LoadLevel& load = load_level();
  const auto& [c, course] = GetParam();
  StressHome home;
  const std::string agent = "phoenix";
  constexpr int kDue = 30;
  std::vector<std::string> expected;
  const auto now = static_cast<std::int64_t>(now_secs());
  for (int n = 0; n < kDue; ++n) {
    expected.push_back(fmt::format("due-{}", n));
    add_alarm(agent, now - 1, expected.back());
  }
  const PulseEntry later{now + 3600, "later"};
  add_alarm(agent, later.epoch, later.message);
  const fs::path pulse_file = pulse_file_path(agent);

  for (const auto& point : c.points) {
    SCOPED_TRACE("killed at " + point);
    auto crashed = home.start_helper({"fire", agent, point}, course == Course::one_at_a_time);
    ASSERT_TRUE(crashed) << crashed.error();
    ASSERT_EQ(crashed->wait_for_exit(load.start_limit), kCrashed)
        << "the point was never reached: " << crashed->text(ChildStream::output)
        << crashed->text(ChildStream::error);
  }
  // Where the first kill left things shows that it struck where it was meant to.
  const std::size_t in_file = load_pulse_cache(pulse_file).entries.size();
  const std::string& first = c.points.front();
  // A batch keeps its intent in the spool, and nothing is kept before its commit.
  const KeptIntents kept = kept_intents(agent, pulse_file);
  EXPECT_EQ(kept.file, course == Course::one_at_a_time);
  EXPECT_EQ(kept.spool, course == Course::batch && c.points.back() != "intent_written");
  if (c.points.size() == 1) {
    EXPECT_EQ(alarm_rows(home, agent), first == "intent_written" ? 0U : std::size_t{kDue});
    EXPECT_EQ(in_file, first == "pulse_rewritten" ? 1U : std::size_t{kDue + 1});
    fs::path temporary = pulse_file;
    temporary += ".tmp";
    EXPECT_EQ(platform::path_exists(temporary), first == "rewrite_written");
  }

  auto listener = home.start_waiting(agent);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_TRUE(eventually([&] { return printed_alarms(listener->text(ChildStream::output)).size() >= kDue; },
                         load.start_limit))
      << listener->text(ChildStream::output);
  std::this_thread::sleep_for(load.slack / 3);
  testing::write_text(home.agent_file(agent, ".stop"), "");
  EXPECT_EQ(listener->wait_for_exit(load.start_limit), 0) << listener->text(ChildStream::error);

  const Tally result =
      tally(expected, printed_alarms(listener->text(ChildStream::output)), pending_alarms(home, agent));
  EXPECT_TRUE(result.exact()) << describe(result);
  EXPECT_EQ(alarm_rows(home, agent), std::size_t{kDue}) << "an alarm was stored twice";
  EXPECT_EQ(load_pulse_cache(pulse_file).entries, std::vector<PulseEntry>{later});
  const KeptIntents left = kept_intents(agent, pulse_file);
  EXPECT_FALSE(left.file);
  EXPECT_FALSE(left.spool);
  EXPECT_EQ(listener->text(ChildStream::error).find("[FIRE-"), std::string::npos)
      << listener->text(ChildStream::error);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<CrashCase, Course>>& info) {
  const CrashCase& c = std::get<0>(info.param);
  return c.name + (std::get<1>(info.param) == Course::batch ? "" : "_one_at_a_time");
}

INSTANTIATE_TEST_SUITE_P(
    Points, FiringCrash,
    ::testing::Combine(::testing::Values(CrashCase{"before_the_spool_insert", {"intent_written"}},
                                         CrashCase{"between_insert_and_rewrite", {"spool_committed"}},
                                         CrashCase{"after_the_spool_sync", {"spool_synced"}},
                                         CrashCase{"during_the_rewrite", {"rewrite_written"}},
                                         CrashCase{"after_the_rewrite", {"pulse_rewritten"}},
                                         CrashCase{"again_while_completing_the_insert",
                                                   {"intent_written", "spool_committed"}},
                                         CrashCase{"again_while_completing_the_rewrite",
                                                   {"spool_committed", "rewrite_written"}}),
                       ::testing::Values(Course::batch, Course::one_at_a_time)),
    case_name);

// Writers keep adding alarms while the listener is killed over and over at
// random moments and started again.
TEST(FiringCrashLoad, AlarmsFireExactlyOnceWhileTheListenerIsKilledAtRandom) {
  const LoadLevel& load = load_level();
  const int kills = load.reduced ? 8 : 25;
  StressHome home;
  const std::string agent = "pulse";
  auto writers = start_alarm_writers(home, agent, 0, 3);
  ASSERT_TRUE(writers) << writers.error();
  const std::vector<std::string>& expected = writers->expected;
  testing::write_text(home.go_file(), "");

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> lifetime_ms(0, 400);
  std::vector<std::string> printed;
  for (int kill = 0; kill < kills; ++kill) {
    auto listener = home.start_listener(agent);
    ASSERT_TRUE(listener) << listener.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(random)));
    listener->kill();
    ASSERT_TRUE(listener->wait_for_exit(load.start_limit));
    for (auto& message : printed_alarms(listener->text(ChildStream::output))) printed.push_back(message);
  }
  for (auto& writer : writers->processes) {
    EXPECT_EQ(writer.wait_for_exit(load.load_limit), 0) << writer.text(ChildStream::error);
  }

  auto listener = home.start_listener(agent);
  ASSERT_TRUE(listener) << listener.error();
  // Every alarm is stored exactly once, whatever the kills struck, and
  // printed: a drain marks its rows only once their lines are written.
  EXPECT_TRUE(eventually([&] { return alarm_rows(home, agent) >= expected.size(); }, load.settle_limit));
  std::this_thread::sleep_for(load.slack / 3);
  std::vector<std::string> stored;
  for (const auto& row : home.spool_rows(agent)) {
    if (auto message = pulse_message(row.body)) stored.push_back(std::move(*message));
  }
  const Tally in_spool = tally(expected, stored, {});
  EXPECT_TRUE(in_spool.exact()) << "seed " << seed << ": stored " << describe(in_spool);
  EXPECT_EQ(testing::read_text(pulse_file_path(agent)), "[]") << listener->text(ChildStream::error);
  // The last listener's lines are counted once it has ended: before, some
  // may still be on their way through the pipe.
  testing::write_text(home.agent_file(agent, ".stop"), "");
  EXPECT_EQ(listener->wait_for_exit(load.start_limit), 0) << listener->text(ChildStream::error);
  std::vector<std::string> all = printed;
  for (auto& message : printed_alarms(listener->text(ChildStream::output))) all.push_back(message);
  const Tally result = tally(expected, all, pending_alarms(home, agent));
  EXPECT_EQ(result.lost, 0) << "seed " << seed << ": " << describe(result);
  EXPECT_EQ(result.pending, 0) << describe(result);
  // None printed twice either: a drain marks its rows in the listener's
  // held connection right after their lines are written, and only a kill
  // inside that one small commit would print its batch again.
  EXPECT_EQ(result.duplicated, 0) << "seed " << seed << ": " << describe(result);
  EXPECT_EQ(result.unexpected, 0) << describe(result);
  Figures("firing_crash_load")
      .add("kills", kills)
      .add("alarms", static_cast<long long>(expected.size()))
      .add("seed", static_cast<long long>(seed))
      .add("stored_twice", in_spool.duplicated)
      .add("never_stored", in_spool.lost)
      .add(result)
      .report();
}

}  // namespace
}  // namespace vell::stress
