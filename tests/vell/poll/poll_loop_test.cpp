// The loop's spool timeout, run in-process with a short timeout: messages
// that arrive while the agent is busy wait in the spool until the timeout
// delivers them, and a second arrival does not move the timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/registry/registry.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/markers.hpp"
#include "support/temp_home.hpp"
#include "vell/poll/listener_options.hpp"

namespace vell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool wait_until(auto condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(SpoolTimeout, DeliversWaitingMessagesOnceTheTimeoutRunsOut) {
  testing::ScopedTempHome home;
  ListenerOptions options;
  options.agent_id = "busy";
  options.fresh_start = true;
  options.poll_interval_ms = 100;
  options.exit_on_delivery = true;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::thread listener([&] { run_listener_with(options, ListenerSettings{.spool_timeout = 2s}); });
  ASSERT_TRUE(wait_until([] { return is_idle_ready("busy"); }, 5s));
  clear_idle_ready("busy");  // the agent is busy from now on

  const auto first_sent = Clock::now();
  EXPECT_EQ(deliver_message_with_outcome("busy", "x", "first"), DeliveryOutcome::delivered_live);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(deliver_message_with_outcome("busy", "y", "second"), DeliveryOutcome::delivered_live);
  listener.join();  // exit-on-delivery: returns after the timed-out batch
  const auto waited = Clock::now() - first_sent;
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(out,
            "<EVENT type=\"msg\" from=\"x\">first</EVENT>\n<EVENT type=\"msg\" from=\"y\">second</EVENT>\n");
  EXPECT_NE(err.find("TIMEOUT:busy (5m spool timeout, delivering)"), std::string::npos) << err;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 2s + 900ms) << "the second arrival must not move the timeout";
  EXPECT_EQ(lookup_address("busy", vellery_dir()), std::nullopt) << "the listener retired";
}

}  // namespace
}  // namespace vell
