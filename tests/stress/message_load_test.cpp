// Many senders against one listener whose agent flips between waiting and
// busy under it: every message must come out exactly once, printed or still
// in the spool.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/text/utf8.hpp"
#include "stress/stress_support.hpp"

namespace vell::stress {
namespace {

namespace fs = std::filesystem;
using testing::ChildStream;
using testing::ListenerProcess;

TEST(MessageLoad, EveryMessageIsPrintedOrLeftInTheSpoolExactlyOnceWhileTheMarkerFlips) {
  const LoadLevel& load = load_level();
  StressHome home;
  const std::string agent = "hub";
  auto listener = home.start_waiting(agent);
  ASSERT_TRUE(listener) << listener.error();

  // Helpers start one by one but begin together, once the go file exists.
  const std::string go = path_to_utf8(home.go_file());
  const std::string toggling_done = path_to_utf8(home.root() / "toggling-done");
  auto toggler = home.start_helper({"--go", go, "toggle", agent, "7", toggling_done});
  ASSERT_TRUE(toggler) << toggler.error();
  std::vector<ListenerProcess> senders;
  std::vector<std::string> expected;
  for (int s = 0; s < load.senders; ++s) {
    const std::string from = fmt::format("s{}", s);
    auto sender =
        home.start_helper({"--go", go, "send", from, std::to_string(load.messages_per_sender), agent});
    ASSERT_TRUE(sender) << sender.error();
    senders.push_back(std::move(*sender));
    for (int n = 0; n < load.messages_per_sender; ++n)
      expected.push_back(fmt::format("{}:{}:{}", from, agent, n));
  }
  testing::write_text(home.go_file(), "");
  const auto started = Clock::now();

  long long live = 0, spooled = 0;
  for (auto& sender : senders) {
    EXPECT_EQ(sender.wait_for_exit(load.load_limit), 0) << sender.text(ChildStream::error);
    auto counts = summary_counts(sender.text(ChildStream::output));
    EXPECT_EQ(counts["live"] + counts["spooled"], load.messages_per_sender)
        << sender.text(ChildStream::output);
    live += counts["live"];
    spooled += counts["spooled"];
  }
  const auto sending = Clock::now() - started;
  testing::write_text(home.root() / "toggling-done", "");
  ASSERT_EQ(toggler->wait_for_exit(load.start_limit), 0) << toggler->text(ChildStream::error);
  const long long toggles = summary_counts(toggler->text(ChildStream::output))["toggles"];

  // The listener works off its backlog of connections after the senders
  // are gone; then a duplicate would still have time to show.
  const auto current = [&] {
    return tally(expected, event_bodies(listener->text(ChildStream::output)), home.pending_bodies(agent));
  };
  EXPECT_TRUE(eventually([&] { return current().lost == 0; }, load.settle_limit)) << describe(current());
  const auto settled = Clock::now() - started;
  std::this_thread::sleep_for(1s);

  testing::write_text(home.agent_file(agent, ".stop"), "");
  EXPECT_EQ(listener->wait_for_exit(load.start_limit), 0) << listener->text(ChildStream::error);
  const Tally result = current();
  EXPECT_TRUE(result.exact()) << describe(result);

  // The run means something only if both ways were taken: messages printed
  // at once, and messages the listener itself kept while the agent was busy.
  std::size_t spool_rows = home.spool_rows(agent).size();
  EXPECT_GT(result.printed, 0);
  EXPECT_GT(static_cast<long long>(spool_rows), spooled) << "no arrival found the agent busy";
  EXPECT_GE(toggles, 10);

  Figures("message_load")
      .add("senders", load.senders)
      .add("sent", static_cast<long long>(expected.size()))
      .add("sent_live", live)
      .add("sent_to_spool", spooled)
      .add("kept_by_listener", static_cast<long long>(spool_rows) - spooled)
      .add(result)
      .add("marker_toggles", toggles)
      .add_seconds("sending", sending)
      .add_seconds("until_all_seen", settled)
      .report();
}

}  // namespace
}  // namespace vell::stress
