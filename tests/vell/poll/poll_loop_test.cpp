// The loop's spool timeout, run in-process with a short timeout: messages
// that arrive while the agent is busy wait in the spool until the timeout
// delivers them, and a second arrival does not move the timeout.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "common/platform/fs.hpp"
#include "common/registry/registry.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/markers.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "vell/new_alarm/pulse_store.hpp"
#include "vell/poll/listener_options.hpp"
#include "vell/poll/output.hpp"

namespace vell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts an exit-on-delivery listener of agent "busy" with the given spool
// timeout on a thread of its own, output captured, and waits until it waits.
std::thread start_busy_listener(std::chrono::seconds spool_timeout) {
  ListenerOptions options;
  options.agent_id = "busy";
  options.fresh_start = true;
  options.poll_interval_ms = 100;
  options.exit_on_delivery = true;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::thread listener([options, spool_timeout] {
    run_listener_with(options, ListenerSettings{.spool_timeout = spool_timeout});
  });
  EXPECT_TRUE(testing::eventually([] { return is_idle_ready("busy"); }, 5s));
  return listener;
}

TEST(SpoolTimeout, DeliversWaitingMessagesOnceTheTimeoutRunsOut) {
  testing::ScopedTempHome home;
  std::thread listener = start_busy_listener(2s);
  ASSERT_TRUE(is_idle_ready("busy"));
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

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// How many passes a waiting listener of "idle" makes in 300 ms, counted by
// its trace lines; a delivery then ends it (exit-on-delivery).
std::size_t passes_in_300ms(std::uint64_t poll_interval_ms) {
  const testing::ScopedEnv trace("QUV_TRACE", "1");
  ListenerOptions options;
  options.agent_id = "idle";
  options.fresh_start = true;
  options.poll_interval_ms = poll_interval_ms;
  options.exit_on_delivery = true;
  ::testing::internal::CaptureStderr();
  std::thread listener([&] { run_listener_with(options, ListenerSettings{}); });
  const bool waiting = testing::eventually([] { return is_idle_ready("idle"); }, 5s);
  (void)::testing::internal::GetCapturedStderr();  // start-up
  ::testing::internal::CaptureStderr();
  std::this_thread::sleep_for(300ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStdout();
  (void)deliver_message_with_outcome("idle", "x", "end");
  listener.join();
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(waiting);
  return count_of(err, "calling drain_due_into_cache");
}

TEST(WaitLength, AnAlarmBeyondTheClocksRangeWaitsInsteadOfSpinning) {
  testing::ScopedTempHome home;
  for (const std::int64_t epoch : {std::int64_t{32503680000}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(epoch);
    write_pulse_file(pulse_file_path("idle"), std::vector<PulseEntry>{{epoch, "far"}});
    EXPECT_LE(passes_in_300ms(100), 6u);
    EXPECT_EQ(load_pulse_cache(pulse_file_path("idle")).entries, (std::vector<PulseEntry>{{epoch, "far"}}))
        << "an alarm that far ahead never fires";
  }
}

TEST(WaitLength, AnIntervalOfZeroDoesNotSpin) {
  testing::ScopedTempHome home;
  EXPECT_LE(passes_in_300ms(0), 6u);
}

// A spool that cannot be read when the timeout runs out: nothing is said
// to be delivered, and the timeout delivers once the spool is back.
TEST(SpoolTimeout, ADrainThatFailsIsTriedAgainAndNothingIsReportedMeanwhile) {
  testing::ScopedTempHome home;
  std::thread listener = start_busy_listener(1s);
  ASSERT_TRUE(is_idle_ready("busy"));
  clear_idle_ready("busy");
  EXPECT_EQ(deliver_message_with_outcome("busy", "x", "kept"), DeliveryOutcome::delivered_live);
  // The spool and its log files go aside, and a file that is no database
  // takes the spool's place until the timeout has run out.
  const fs::path directory = agent_dir("busy");
  const fs::path saved = directory.parent_path() / "saved";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(directory / "spool.db"); }, 5s));
  std::this_thread::sleep_for(200ms);  // the spooling connection has closed
  fs::create_directories(saved);
  const std::string names[] = {"spool.db", "spool.db-wal", "spool.db-shm"};
  for (const auto& name : names) {
    std::error_code ignored;
    fs::rename(directory / name, saved / name, ignored);
  }
  ASSERT_TRUE(platform::write_file(directory / "spool.db", std::string(4096, 'x')));
  std::this_thread::sleep_for(1500ms);
  // Back in place, each by a rename over whatever the listener's tries left;
  // the shared-memory index is rebuilt from the log.
  for (const auto& name : {"spool.db-wal", "spool.db"}) {
    std::error_code ignored;
    fs::rename(saved / name, directory / name, ignored);
  }
  listener.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "<EVENT type=\"msg\" from=\"x\">kept</EVENT>\n");
  EXPECT_EQ(count_of(err, "TIMEOUT:busy"), 1u) << err;
}

}  // namespace
}  // namespace vell
