// Files that the listener reads while it runs, replaced by what no writer
// of ours produces: bytes that are not JSON, a document cut short, and
// 10 MiB of nesting. The listener must go on serving in time; a broken
// pulse file empties the alarm cache until the next change, after which a
// good alarm fires.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/platform/fs.hpp"
#include "common/time/clock.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/listener_record.hpp"
#include "stress/stress_support.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell::stress {
namespace {

namespace fs = std::filesystem;
using testing::ChildStream;
using testing::ListenerProcess;

const std::string kAgent = "agent";
// The listener's interval is 100 ms (StressHome), so about ten passes fit in here.
constexpr auto kPaceWindow = 1000ms;
// The trace line that each pass writes once, before its wait.
constexpr std::string_view kPassLine = "[POLL-DEBUG] deadline: ";

enum class Target { pulse_file, record, plugin_registry };

struct Spoiler {
  std::string name;
  // The content for a target, from a document of that target's own kind.
  std::string (*content)(const std::string& document);
};

std::string not_json(const std::string&) { return std::string("\x00\xff{[\"not json", 13) + "\n,,]"; }
std::string cut_short(const std::string& document) { return document.substr(0, document.size() / 2); }
std::string deep_nesting(const std::string&) {
  constexpr std::size_t kHalf = 5 * 1024 * 1024;
  return std::string(kHalf, '[') + std::string(kHalf, ']');
}

void PrintTo(const Spoiler& spoiler, std::ostream* out) { *out << spoiler.name; }

const Spoiler kSpoilers[] = {
    {"not_json", not_json}, {"cut_short", cut_short}, {"deep_nesting", deep_nesting}};

std::string target_name(Target target) {
  switch (target) {
    case Target::pulse_file: return "pulse_file";
    case Target::record: return "record";
    case Target::plugin_registry: return "plugin_registry";
  }
  return "";
}

void PrintTo(Target target, std::ostream* out) { *out << target_name(target); }

class HostileFile : public ::testing::TestWithParam<std::tuple<Target, Spoiler>> {
 protected:
  StressHome home;
  std::optional<ListenerProcess> listener;

  [[nodiscard]] fs::path target_path(Target target) const {
    switch (target) {
      case Target::pulse_file: return pulse_file_path(kAgent);
      case Target::record: return home.agent_file(kAgent, "info.json");
      case Target::plugin_registry: return home.plugin_registry();
    }
    return {};
  }

  // A good document of the target's kind, for the spoilers that cut one.
  [[nodiscard]] std::string document(Target target) const {
    switch (target) {
      case Target::pulse_file: return testing::read_text(pulse_file_path(kAgent));
      case Target::record: return testing::read_text(home.agent_file(kAgent, "info.json"));
      case Target::plugin_registry:
        return R"({"version":2,"plugins":{"quv@fenlow":[{"scope":"user","installPath":"/nowhere/quv"}]}})";
    }
    return {};
  }

  // How many passes the listener begins within `window`, by their trace lines.
  [[nodiscard]] long passes_within(std::chrono::milliseconds window) const {
    const auto count = [&] {
      const std::string text = error();
      long passes = 0;
      for (auto at = text.find(kPassLine); at != std::string::npos; at = text.find(kPassLine, at + 1))
        ++passes;
      return passes;
    };
    const long before = count();
    std::this_thread::sleep_for(window);
    return count() - before;
  }

  [[nodiscard]] std::string output() const { return listener->text(ChildStream::output); }
  [[nodiscard]] std::string error() const { return listener->text(ChildStream::error); }
};

TEST_P(HostileFile, TheListenerGoesOnServingAndAGoodAlarmFiresAfterIt) {
  const LoadLevel& load = load_level();
  const auto [target, spoiler] = GetParam();
  auto started = home.start_listener(kAgent, {}, /*trace=*/true);
  ASSERT_TRUE(started) << started.error();
  listener.emplace(std::move(*started));
  ASSERT_TRUE(home.await_waiting(kAgent, *listener)) << error();
  // The waiting marker comes before the start-up alarm scan; after the first
  // pass line, a new alarm can only reach the cache through a reload.
  ASSERT_TRUE(listener->wait_for(ChildStream::error, kPassLine, load.slack)) << error();

  // An alarm the listener has loaded, due after the file is spoilt.
  const auto doomed_due = static_cast<std::int64_t>(now_secs()) + 3;
  add_alarm(kAgent, doomed_due, "doomed");
  ASSERT_TRUE(listener->wait_for(ChildStream::error, "loaded 1 entries from pulse file", load.slack))
      << error();

  const long passes_before = passes_within(kPaceWindow);
  const std::string content = spoiler.content(document(target));
  testing::write_text(target_path(target), content);
  const auto spoilt = Clock::now();
  if (target == Target::pulse_file) {
    ASSERT_TRUE(listener->wait_for(ChildStream::error, "loaded 0 entries from pulse file", load.slack))
        << error();
  }
  // Going on means keeping the loop's pace, not just staying alive: a file
  // that makes a pass cost much more than its interval delays every alarm.
  const long passes_after = passes_within(kPaceWindow);
  ASSERT_EQ(listener->wait_for_exit(0ms), std::nullopt) << "ended: " << error();
  EXPECT_GE(passes_after, passes_before / 2)
      << "passes within " << kPaceWindow.count() << " ms: " << passes_before << " before, " << passes_after
      << " after";

  const std::string body = "after-" + spoiler.name;
  const auto sent = Clock::now();
  EXPECT_EQ(deliver_message_with_outcome(kAgent, "peer", body), DeliveryOutcome::delivered_live);
  EXPECT_TRUE(listener->wait_for(ChildStream::output, ">" + body + "</EVENT>", load.slack)) << output();
  const auto served = Clock::now() - sent;

  const auto good_due = std::max(static_cast<std::int64_t>(now_secs()) + 1, doomed_due + 1);
  add_alarm(kAgent, good_due, "good");
  const auto good_at = std::chrono::system_clock::time_point(std::chrono::seconds(good_due));
  EXPECT_TRUE(listener->wait_for(ChildStream::output, ">good</EVENT>",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     good_at - std::chrono::system_clock::now() + 1s + load.slack)))
      << output();
  const auto fired_late = std::chrono::system_clock::now() - good_at;
  EXPECT_LT(fired_late, 1s + load.slack);
  EXPECT_TRUE(eventually([&] { return testing::read_text(pulse_file_path(kAgent)) == "[]"; }, load.slack));

  // Only a spoilt pulse file takes the loaded alarm away; elsewhere it fires.
  std::vector<std::string> expected{body, "good"};
  if (target != Target::pulse_file) expected.insert(expected.begin() + 1, "doomed");
  // The message and the loaded alarm may come in either order (a slow host
  // can pass the alarm's second before the message is sent); "good" is last.
  std::vector<std::string> bodies = event_bodies(output());
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.back(), "good");
  std::sort(bodies.begin(), bodies.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
  EXPECT_EQ(listener->wait_for_exit(0ms), std::nullopt) << "ended: " << error();

  if (target == Target::record) {
    // A start over the spoilt record of a killed listener: no duplicate
    // refusal, and a good record again.
    listener.reset();
    testing::write_text(target_path(target), content);
    auto again = home.start_listener(kAgent);
    ASSERT_TRUE(again) << again.error();
    listener.emplace(std::move(*again));
    ASSERT_TRUE(home.await_registered(kAgent, *listener)) << error();
    EXPECT_EQ(read_listener_pid(home.vellery() / kAgent), listener->pid()) << error();
  }

  Figures(fmt::format("hostile_file_{}_{}", target_name(target), spoiler.name))
      .add("bytes", static_cast<long long>(content.size()))
      .add("passes_per_s_before", passes_before)
      .add("passes_per_s_after", passes_after)
      .add_seconds("message_served_in", served)
      .add_seconds("good_alarm_late_by", fired_late)
      .add_seconds("whole_case", Clock::now() - spoilt)
      .report();
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFile,
                         ::testing::Combine(::testing::Values(Target::pulse_file, Target::record,
                                                              Target::plugin_registry),
                                            ::testing::ValuesIn(kSpoilers)),
                         [](const auto& info) {
                           return target_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace vell::stress
