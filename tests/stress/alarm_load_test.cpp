// Several processes write alarms into one running listener's pulse file at
// once: each alarm must fire exactly once, never before its second, and the
// file must end empty.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/text/utf8.hpp"
#include "stress/stress_support.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell::stress {
namespace {

using testing::ChildStream;
using testing::ListenerProcess;

// Seconds since the Unix epoch of a "YYYY-MM-DDTHH:MM:SS+HH:MM" stamp.
std::optional<std::int64_t> iso_seconds(const std::string& stamp) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset_hours = 0, offset_minutes = 0;
  char sign = 0;
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second, &sign, &offset_hours, &offset_minutes) != 9 ||
      (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  const std::chrono::sys_days date = std::chrono::year(year) / month / day;
  const std::int64_t offset = (sign == '+' ? 1 : -1) * (offset_hours * 3600 + offset_minutes * 60);
  return date.time_since_epoch().count() * 86'400 + hour * 3600 + minute * 60 + second - offset;
}

TEST(AlarmLoad, AlarmsFromConcurrentWritersEachFireOnceNeverEarlyAndThePulseFileEndsEmpty) {
  const LoadLevel& load = load_level();
  StressHome home;
  const std::string agent = "pulse";
  auto listener = home.start_waiting(agent);
  ASSERT_TRUE(listener) << listener.error();

  // Due two to four seconds after each write: most are still pending while
  // the others are written, and the listener fires while writers write.
  auto writers = start_alarm_writers(home, agent, 2, 3);
  ASSERT_TRUE(writers) << writers.error();
  const std::vector<std::string>& expected = writers->expected;
  testing::write_text(home.go_file(), "");
  const auto started = Clock::now();
  for (auto& writer : writers->processes) {
    EXPECT_EQ(writer.wait_for_exit(load.load_limit), 0) << writer.text(ChildStream::error);
    EXPECT_EQ(summary_counts(writer.text(ChildStream::output))["added"], load.alarms_per_writer);
  }
  const auto writing = Clock::now() - started;

  // Fired alarms are printed while the agent waits; one that fired while a
  // delivery had the marker removed may still be in the spool.
  const auto current = [&] {
    std::vector<std::string> printed;
    for (const auto& event : alarm_events(listener->text(ChildStream::output)))
      printed.push_back(event.message);
    std::vector<std::string> pending;
    for (const auto& body : home.pending_bodies(agent)) pending.push_back(pulse_message(body).value_or(body));
    return tally(expected, printed, pending);
  };
  EXPECT_TRUE(eventually([&] { return current().lost == 0; }, load.settle_limit)) << describe(current());
  const auto all_fired = Clock::now() - started;
  std::this_thread::sleep_for(1s);
  const Tally result = current();
  EXPECT_TRUE(result.exact()) << describe(result);
  EXPECT_TRUE(eventually([&] { return testing::read_text(pulse_file_path(agent)) == "[]"; }, load.slack))
      << testing::read_text(pulse_file_path(agent));

  long early = 0;
  std::int64_t latest = 0;
  for (const auto& event : alarm_events(listener->text(ChildStream::output))) {
    const auto target = iso_seconds(event.target_time);
    const auto fired = iso_seconds(event.current_time);
    ASSERT_TRUE(target && fired) << event.target_time << " " << event.current_time;
    if (*fired < *target) ++early;
    latest = std::max(latest, *fired - *target);
  }
  EXPECT_EQ(early, 0) << "alarms fired before their second";

  testing::write_text(home.agent_file(agent, ".stop"), "");
  EXPECT_EQ(listener->wait_for_exit(load.start_limit), 0) << listener->text(ChildStream::error);
  Figures("alarm_load")
      .add("writers", load.alarm_writers)
      .add("alarms", static_cast<long long>(expected.size()))
      .add(result)
      .add("fired_early", early)
      .add("latest_firing_s", latest)
      .add_seconds("writing", writing)
      .add_seconds("until_all_fired", all_fired)
      .report();
}

}  // namespace
}  // namespace vell::stress
