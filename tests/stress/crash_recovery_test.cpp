// A listener killed outright (SIGKILL, TerminateProcess) leaves its record
// and registry row behind. Neither may keep the next listener of the agent
// from starting, senders must clear the stale row, and what they send in
// the meantime must wait in the spool and come out at the next start.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/registry/registry.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/listener_record.hpp"
#include "stress/stress_support.hpp"

namespace vell::stress {
namespace {

using testing::ChildStream;
using testing::ListenerProcess;

TEST(CrashRecovery, AKilledListenerBlocksNothingAndWhatWasSentMeanwhileComesAtTheNextStart) {
  const LoadLevel& load = load_level();
  const int cycles = load.reduced ? 2 : 4;
  const int queued_per_cycle = load.reduced ? 6 : 40;
  StressHome home;
  const std::string agent = "phoenix";

  std::vector<std::string> expected;
  std::vector<std::string> printed;
  std::optional<ListenerProcess> listener;
  Clock::duration slowest_start{};
  const auto start = [&] {
    const auto begun = Clock::now();
    auto started = home.start_listener(agent);
    ASSERT_TRUE(started) << started.error();
    listener.emplace(std::move(*started));
    ASSERT_TRUE(home.await_registered(agent, *listener)) << listener->text(ChildStream::error);
    slowest_start = std::max(slowest_start, Clock::now() - begun);
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(home.await_waiting(agent, *listener)) << listener->text(ChildStream::error);

  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE(fmt::format("cycle {}", cycle));
    const std::string live_body = fmt::format("live-{}", cycle);
    ASSERT_EQ(deliver_message_with_outcome(agent, "peer", live_body), DeliveryOutcome::delivered_live);
    ASSERT_TRUE(listener->wait_for(ChildStream::output, live_body, load.start_limit)) << "not served";
    expected.push_back(live_body);

    const std::uint32_t killed = listener->pid();
    const std::string output = listener->text(ChildStream::output);
    listener.reset();  // killed and reaped: its pid names no process now
    for (auto& body : event_bodies(output)) printed.push_back(std::move(body));
    ASSERT_EQ(lookup_pid(agent, home.vellery()), killed) << "the killed listener's row stays behind";
    // A listener that handed over queued messages at its start marked its
    // record busy; only the first one leaves its (dead) pid there.
    ASSERT_EQ(read_listener_pid(home.vellery() / agent),
              cycle == 0 ? std::optional<std::uint32_t>(killed) : std::nullopt);

    // The first sender finds nobody at the address and the process gone.
    const std::string first = fmt::format("gap-{}-first", cycle);
    const auto sent = home.vell({"send", agent, first, "--from", "cli"});
    EXPECT_EQ(sent.status, 0) << sent.error;
    EXPECT_NE(sent.error.find("SENT:phoenix (spooled"), std::string::npos) << sent.error;
    EXPECT_EQ(lookup_address(agent, home.vellery()), std::nullopt) << "the stale row was kept";
    std::vector<std::string> queued{first};

    const std::string from = fmt::format("gap{}", cycle);
    auto sender = home.start_helper({"send", from, std::to_string(queued_per_cycle), agent});
    ASSERT_TRUE(sender) << sender.error();
    EXPECT_EQ(sender->wait_for_exit(load.settle_limit), 0) << sender->text(ChildStream::error);
    EXPECT_EQ(summary_counts(sender->text(ChildStream::output))["spooled"], queued_per_cycle);
    for (int n = 0; n < queued_per_cycle; ++n) queued.push_back(fmt::format("{}:{}:{}", from, agent, n));
    expected.insert(expected.end(), queued.begin(), queued.end());

    ASSERT_NO_FATAL_FAILURE(start());
    const std::string drain_line =
        fmt::format("DRAIN:{} queued messages (senders: cli, {})", queued.size(), from);
    EXPECT_TRUE(listener->wait_for(ChildStream::error, drain_line, load.start_limit))
        << listener->text(ChildStream::error);
    EXPECT_TRUE(listener->wait_for(ChildStream::output, queued.back() + "</EVENT>", load.start_limit));
    EXPECT_EQ(listener->text(ChildStream::error).find("DUPLICATE"), std::string::npos)
        << "the dead pid in the record blocked the start";
    EXPECT_EQ(event_bodies(listener->text(ChildStream::output)), queued) << "in the order they were sent";
    EXPECT_TRUE(home.pending_bodies(agent).empty());
  }

  testing::write_text(home.agent_file(agent, ".stop"), "");
  EXPECT_EQ(listener->wait_for_exit(load.start_limit), 0) << listener->text(ChildStream::error);
  for (auto& body : event_bodies(listener->text(ChildStream::output))) printed.push_back(std::move(body));
  const Tally result = tally(expected, printed, home.pending_bodies(agent));
  EXPECT_TRUE(result.exact()) << describe(result);

  Figures("crash_recovery")
      .add("kills", cycles)
      .add("sent", static_cast<long long>(expected.size()))
      .add("queued_while_down", static_cast<long long>(cycles) * (queued_per_cycle + 1))
      .add(result)
      .add_seconds("slowest_restart", slowest_start)
      .report();
}

}  // namespace
}  // namespace vell::stress
