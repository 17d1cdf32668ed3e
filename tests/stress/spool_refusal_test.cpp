// A spool that refuses every message while the agent is busy: the listener
// says so at once, and no more than once in a while, and confirms none of
// them, so that each sender knows its message did not arrive.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/transport/delivery.hpp"
#include "stress/stress_support.hpp"
#include "support/wine.hpp"

namespace vell::stress {
namespace {

namespace fs = std::filesystem;
using testing::ChildStream;

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(SpoolRefusal, WhatTheSpoolRefusesIsSaidAloudAndLeftWithItsSender) {
  if (testing::under_wine()) GTEST_SKIP() << testing::kNoResetUnderWine;
  const LoadLevel& load = load_level();
  StressHome home;
  const std::string agent = "pulse";
  auto listener = home.start_waiting(agent);
  ASSERT_TRUE(listener) << listener.error();
  fs::remove(home.agent_file(agent, ".idle-ready"));  // busy: what arrives goes to the spool

  // The spool's file becomes a directory: every open fails at once.
  const fs::path spool = home.agent_file(agent, "spool.db");
  fs::path saved = spool;
  saved += ".saved";
  fs::rename(spool, saved);
  fs::create_directory(spool);

  for (int n = 0; n < 3; ++n) {
    const std::string body = fmt::format("refused-{}", n);
    EXPECT_EQ(deliver_message_with_outcome(agent, "peer", body), DeliveryOutcome::failed) << body;
  }
  EXPECT_TRUE(listener->wait_for(ChildStream::error, "SPOOL_REFUSED:pulse", load.slack))
      << listener->text(ChildStream::error);

  testing::write_text(home.agent_file(agent, ".stop"), "");
  EXPECT_EQ(listener->wait_for_exit(load.start_limit), 0) << listener->text(ChildStream::error);
  const std::string said = listener->text(ChildStream::error);
  EXPECT_EQ(count_of(said, "SPOOL_REFUSED:pulse"), 1u) << "not rate-limited: " << said;
  EXPECT_EQ(listener->text(ChildStream::output).find("refused-"), std::string::npos);
}

}  // namespace
}  // namespace vell::stress
