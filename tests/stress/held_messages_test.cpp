// A spool that refuses every message while the agent is busy: the listener
// says so at once, keeps what it took, and at a stop writes it to the agent
// directory, from where the next start-up brings it back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/platform/fs.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/layout.hpp"
#include "stress/stress_support.hpp"

namespace vell::stress {
namespace {

namespace fs = std::filesystem;
using testing::ChildStream;

// Counts matches by searching again from one character past the last hit, so overlapping ones
// count too: "aa" is found twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(HeldMessages, WhatTheSpoolRefusesIsSaidAloudAndKeptAcrossAStop) {
  const LoadLevel& load = load_level();
  StressHome home;
  const std::string agent = "pulse";
  auto listener = home.start_listener(agent);
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(home.await_waiting(agent, *listener)) << listener->text(ChildStream::error);
  // With the marker gone the agent counts as busy, so what arrives from here on has to go to the
  // spool instead of being printed.
  ASSERT_TRUE(platform::remove_file(home.agent_file(agent, ".idle-ready")));

  // The spool's file becomes a directory: every open fails at once.
  const fs::path spool = home.agent_file(agent, "spool.db");
  // The real database is moved aside, not deleted, so that it can be put back before the second
  // start.
  fs::path saved = spool;
  saved += ".saved";
  fs::rename(spool, saved);
  fs::create_directory(spool);

  // Holds only the bodies whose sender was told delivered, in sending order; these are the ones
  // the listener must still account for after its stop.
  std::vector<std::string> taken;
  for (int n = 0; n < 3; ++n) {
    const std::string body = fmt::format("held-{}", n);
    const auto outcome = deliver_message_with_outcome(agent, "peer", body);
    EXPECT_NE(outcome, DeliveryOutcome::spooled) << body;
    if (outcome == DeliveryOutcome::delivered_live) taken.push_back(body);
  }
  // The checks below use taken.back(), which needs at least one element.
  ASSERT_FALSE(taken.empty());
  EXPECT_TRUE(listener->wait_for(ChildStream::error, "SPOOL_REFUSED:pulse", load.slack))
      << listener->text(ChildStream::error);

  testing::write_text(home.agent_file(agent, ".stop"), "");
  EXPECT_EQ(listener->wait_for_exit(load.start_limit), 0) << listener->text(ChildStream::error);
  // Read after the exit, so the lines written during the stop are included. With all three
  // messages taken, the text looked for is "SPOOL_HELD:pulse (3 messages".
  const std::string said = listener->text(ChildStream::error);
  EXPECT_EQ(count_of(said, "SPOOL_REFUSED:pulse"), 1u) << "not rate-limited: " << said;
  EXPECT_NE(said.find(fmt::format("SPOOL_HELD:pulse ({} messages", taken.size())), std::string::npos) << said;
  const fs::path held = held_messages_path(home.vellery() / agent);
  EXPECT_TRUE(platform::path_exists(held));

  // The directory has to go first, because a file cannot be renamed onto it; fs::remove throws if
  // anything was left inside.
  fs::remove(spool);
  fs::rename(saved, spool);
  auto next = home.start_listener(agent);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->wait_for(ChildStream::output, taken.back() + "</EVENT>", load.start_limit))
      << next->text(ChildStream::error);
  EXPECT_NE(next->text(ChildStream::error).find("RECOVERED:pulse"), std::string::npos)
      << next->text(ChildStream::error);
  // Comparing the whole list catches a lost, repeated or reordered message, which the wait for the
  // last body alone would miss.
  EXPECT_EQ(event_bodies(next->text(ChildStream::output)), taken);
  EXPECT_FALSE(platform::path_exists(held));
  testing::write_text(home.agent_file(agent, ".stop"), "");
  EXPECT_EQ(next->wait_for_exit(load.start_limit), 0);
  Figures("held_messages").add("taken", static_cast<long long>(taken.size())).report();
}

}  // namespace
}  // namespace vell::stress
