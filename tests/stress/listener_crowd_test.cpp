// Many listeners of one home share its registry: they start, register, take
// traffic and stop at the same moments. No store conflict may surface as an
// error, the registry must end empty, and no message may be lost, even one
// sent while its listener was stopping.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/text/utf8.hpp"
#include "stress/stress_support.hpp"

namespace vell::stress {
namespace {

using testing::ChildStream;
using testing::ListenerProcess;

constexpr int kSenders = 4;

TEST(ListenerCrowd, StartRegisterTakeTrafficAndStopTogetherWithoutErrorsOrLosses) {
  const LoadLevel& load = load_level();
  StressHome home;
  std::vector<std::string> agents;
  for (int i = 0; i < load.listeners; ++i) agents.push_back(fmt::format("l{:02}", i));

  const auto started = Clock::now();
  std::vector<ListenerProcess> listeners;
  for (const auto& agent : agents) {
    auto listener = home.start_listener(agent);
    ASSERT_TRUE(listener) << listener.error();
    listeners.push_back(std::move(*listener));
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    ASSERT_TRUE(home.await_waiting(agents[i], listeners[i]))
        << agents[i] << ": " << listeners[i].text(ChildStream::error);
  }
  const auto all_waiting = Clock::now() - started;
  EXPECT_EQ(home.registry_rows(), load.listeners);

  // Each sender goes round all agents; together they send
  // messages_per_listener to each.
  const int per_sender = load.listeners * load.messages_per_listener / kSenders;
  const std::string go = path_to_utf8(home.go_file());
  std::vector<ListenerProcess> senders;
  std::map<std::string, std::vector<std::string>> expected;
  for (int s = 0; s < kSenders; ++s) {
    const std::string from = fmt::format("s{}", s);
    std::vector<std::string> arguments{"--go", go, "send", from, std::to_string(per_sender)};
    arguments.insert(arguments.end(), agents.begin(), agents.end());
    auto sender = home.start_helper(arguments);
    ASSERT_TRUE(sender) << sender.error();
    senders.push_back(std::move(*sender));
    for (int n = 0; n < per_sender; ++n) {
      const std::string& to = agents[static_cast<std::size_t>(n) % agents.size()];
      expected[to].push_back(fmt::format("{}:{}:{}", from, to, n));
    }
  }
  const auto printed_count = [&] {
    std::size_t count = 0;
    for (const auto& listener : listeners) count += event_bodies(listener.text(ChildStream::output)).size();
    return count;
  };

  // Every listener is asked to stop at once while two thirds of the traffic
  // are still to come.
  testing::write_text(home.go_file(), "");
  const auto traffic = Clock::now();
  const std::size_t total = static_cast<std::size_t>(per_sender) * kSenders;
  (void)eventually([&] { return printed_count() >= total / 3; }, load.settle_limit);
  for (const auto& agent : agents) testing::write_text(home.agent_file(agent, ".stop"), "");
  const auto stopping = Clock::now();

  long long live = 0, spooled = 0;
  for (auto& sender : senders) {
    EXPECT_EQ(sender.wait_for_exit(load.load_limit), 0) << sender.text(ChildStream::error);
    auto counts = summary_counts(sender.text(ChildStream::output));
    live += counts["live"];
    spooled += counts["spooled"];
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    EXPECT_EQ(listeners[i].wait_for_exit(load.settle_limit), 0) << agents[i];
    // Nothing but its first and last line: no busy store, no failed bind.
    EXPECT_EQ(
        listeners[i].text(ChildStream::error),
        fmt::format("\x1b[36m\u2713 READY:{0} (quv v1.10.9)\x1b[0m\n\x1b[36m\u2716 TERMINATED:{0}\x1b[0m\n",
                    agents[i]))
        << agents[i];
  }
  const auto all_stopped = Clock::now() - stopping;
  EXPECT_EQ(home.registry_rows(), 0) << "rows left behind by stopped listeners";

  Tally sum;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const Tally one = tally(expected[agents[i]], event_bodies(listeners[i].text(ChildStream::output)),
                            home.pending_bodies(agents[i]));
    EXPECT_TRUE(one.exact()) << agents[i] << ": " << describe(one);
    sum.expected += one.expected;
    sum.printed += one.printed;
    sum.pending += one.pending;
    sum.lost += one.lost;
    sum.duplicated += one.duplicated;
    sum.unexpected += one.unexpected;
  }
  EXPECT_EQ(sum.expected, static_cast<long>(total));
  EXPECT_EQ(live + spooled, static_cast<long long>(total));

  Figures("listener_crowd")
      .add("listeners", load.listeners)
      .add("sent", static_cast<long long>(total))
      .add("sent_live", live)
      .add("sent_to_spool", spooled)
      .add(sum)
      .add_seconds("until_all_waiting", all_waiting)
      .add_seconds("traffic_before_stop", stopping - traffic)
      .add_seconds("until_all_stopped", all_stopped)
      .report();
}

}  // namespace
}  // namespace vell::stress
