// Another process holds a spool's write lock. Shorter than the 5 s busy
// timeout, every operation waits and then succeeds; longer, each fails with
// SQLite's own text and changes nothing, and nobody claims a delivery that
// did not happen.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#ifndef _WIN32
#include <signal.h>
#endif

#include "common/platform/fs.hpp"
#include "common/spool/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/transport/delivery.hpp"
#include "common/transport/frame.hpp"
#include "stress/stress_support.hpp"
#include "support/wine.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell::stress {
namespace {

namespace fs = std::filesystem;
using testing::ChildStream;
using testing::ListenerProcess;

constexpr std::string_view kBusyText = "database is locked";

struct LockCase {
  std::string name;
  std::string mode;  // how the holder begins: "immediate" or "exclusive"
  std::chrono::milliseconds hold;
  bool outlasts_busy_timeout;
};
void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }

class SpoolLock : public ::testing::TestWithParam<LockCase> {};

template <typename Result>
struct Timed {
  Result result;
  Clock::time_point done;
};

TEST_P(SpoolLock, OperationsWaitForTheLockAndFailCleanlyOnlyPastTheBusyTimeout) {
  const LoadLevel& load = load_level();
  const LockCase& c = GetParam();
  // Under the emulator a process start can eat into the margin between the
  // busy timeout and the end of the hold, so a hold meant to outlast the
  // timeout is made longer there.
  const auto hold = c.hold + (c.outlasts_busy_timeout && load.reduced ? 2s : 0s);
  StressHome home;

  // "quiet" has no listener: the library and `vell send` use its spool.
  const std::vector<std::string> queued{"queued-0", "queued-1", "queued-2"};
  for (const auto& body : queued) ASSERT_TRUE(spool_message("quiet", "early", body, home.vellery()));
  // "pulse" has a listener whose agent is busy, so that it touches its
  // spool only to fire an alarm.
  auto listener = home.start_waiting("pulse");
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(platform::remove_file(home.agent_file("pulse", ".idle-ready")));

  auto holder = home.start_helper({"lock", c.mode, std::to_string(hold.count()),
                                   path_to_utf8(home.agent_file("quiet", "spool.db")),
                                   path_to_utf8(home.agent_file("pulse", "spool.db"))});
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->wait_for(ChildStream::output, "LOCKED", load.start_limit))
      << holder->text(ChildStream::error);
  const auto locked = Clock::now();

  add_alarm("pulse", static_cast<std::int64_t>(now_secs()) - 1, "under-lock");
  auto sender = ListenerProcess::start(testing::vell_executable(),
                                       {"send", "quiet", "cli-send", "--from", "cli"}, home.child());
  ASSERT_TRUE(sender) << sender.error();
  auto drain = std::async(std::launch::async, [&] {
    auto result = drain_all("quiet", home.vellery());
    return Timed<std::expected<std::vector<std::string>, StoreError>>{std::move(result), Clock::now()};
  });
  auto insert = std::async(std::launch::async, [&] {
    auto result = spool_message("quiet", "lib", "library-insert", home.vellery());
    return Timed<std::expected<void, StoreError>>{std::move(result), Clock::now()};
  });
  const auto drained = drain.get();
  const auto inserted = insert.get();
  const auto sent = sender->wait_for_exit(load.settle_limit);
  EXPECT_EQ(holder->wait_for_exit(load.settle_limit), 0) << holder->text(ChildStream::error);
  ASSERT_TRUE(holder->wait_for(ChildStream::output, "RELEASED", load.slack));
  const std::string send_error = sender->text(ChildStream::error);

  if (!c.outlasts_busy_timeout) {
    ASSERT_TRUE(drained.result) << drained.result.error().display();
    EXPECT_GE(drained.done - locked, hold - 1s) << "the drain did not wait for the lock";
    EXPECT_TRUE(inserted.result) << inserted.result.error().display();
    EXPECT_EQ(sent, 0) << send_error;
    EXPECT_NE(send_error.find("SENT:quiet (spooled"), std::string::npos) << send_error;

    std::vector<std::string> taken;
    for (const auto& text : *drained.result) taken.push_back(parse_message_text(text).body);
    std::vector<std::string> expected = queued;
    expected.insert(expected.end(), {"library-insert", "cli-send"});
    const Tally quiet = tally(expected, taken, home.pending_bodies("quiet"));
    EXPECT_TRUE(quiet.exact()) << describe(quiet);

    EXPECT_TRUE(eventually(
        [&] {
          const auto pending = home.pending_bodies("pulse");
          return pending.size() == 1 && pulse_message(pending.front()) == "under-lock";
        },
        load.start_limit))
        << "the alarm waited for the lock and was stored";
    EXPECT_EQ(listener->text(ChildStream::error).find("[FIRE-ERROR]"), std::string::npos);
  } else {
    ASSERT_FALSE(drained.result);
    EXPECT_EQ(drained.result.error().display(), kBusyText);
    ASSERT_FALSE(inserted.result);
    EXPECT_EQ(inserted.result.error().display(), kBusyText);
    EXPECT_TRUE(sent && *sent != 0) << send_error;
    EXPECT_EQ(send_error.find("SENT:"), std::string::npos) << "claimed a delivery: " << send_error;
    EXPECT_NE(send_error.find("SEND_FAILED:quiet"), std::string::npos) << send_error;
    EXPECT_NE(send_error.find(kBusyText), std::string::npos) << "the reason is shown: " << send_error;
    EXPECT_EQ(home.pending_bodies("quiet"), queued)
        << "the failed drain marked rows, or a failed insert stored one";

    const std::string fire_error = fmt::format("[FIRE-ERROR] spool write failed for pulse: {}\n", kBusyText);
    EXPECT_TRUE(listener->wait_for(ChildStream::error, fire_error, load.start_limit))
        << listener->text(ChildStream::error);
    EXPECT_TRUE(home.pending_bodies("pulse").empty());
  }

  // Either way the listener goes on once the lock is gone.
  testing::write_text(home.agent_file("pulse", ".idle-ready"), "");
  EXPECT_EQ(deliver_message_with_outcome("pulse", "peer", "after-lock"), DeliveryOutcome::delivered_live);
  EXPECT_TRUE(listener->wait_for(ChildStream::output, ">after-lock</EVENT>", load.start_limit))
      << listener->text(ChildStream::output);
  testing::write_text(home.agent_file("pulse", ".stop"), "");
  EXPECT_EQ(listener->wait_for_exit(load.start_limit), 0);

  Figures("spool_lock_" + c.name)
      .add("hold_ms", static_cast<long long>(hold.count()))
      .add("drain", drained.result ? "ok" : drained.result.error().display())
      .add_seconds("drain_waited", drained.done - locked)
      .add("insert", inserted.result ? "ok" : inserted.result.error().display())
      .add("send_status", sent ? std::to_string(*sent) : "none")
      .report();
}

// A busy listener whose spool stays locked past the busy timeout cannot
// take the frame; it resets the connection, and the sender, told nothing
// was delivered, keeps the message in the spool itself once the lock is
// gone. Either way it is printed once.
TEST(SpoolLockArrival, AMessageArrivingUnderALockPastTheBusyTimeoutIsKeptAndPrintedOnce) {
  if (testing::under_wine()) GTEST_SKIP() << testing::kNoResetUnderWine;
  const LoadLevel& load = load_level();
  const std::chrono::milliseconds hold = load.reduced ? 9s : 7s;
  StressHome home;
  auto listener = home.start_waiting("pulse");
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(platform::remove_file(home.agent_file("pulse", ".idle-ready")));

  auto holder = home.start_helper({"lock", "exclusive", std::to_string(hold.count()),
                                   path_to_utf8(home.agent_file("pulse", "spool.db"))});
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->wait_for(ChildStream::output, "LOCKED", load.start_limit))
      << holder->text(ChildStream::error);
  const DeliveryOutcome outcome = deliver_message_with_outcome("pulse", "peer", "taken-under-lock");
  EXPECT_TRUE(outcome == DeliveryOutcome::delivered_live || outcome == DeliveryOutcome::spooled)
      << static_cast<int>(outcome);
  EXPECT_EQ(holder->wait_for_exit(load.settle_limit), 0) << holder->text(ChildStream::error);

  // Once the agent waits again, the message is printed, wherever it was kept.
  testing::write_text(home.agent_file("pulse", ".idle-ready"), "");
  const bool printed = listener->wait_for(ChildStream::output, ">taken-under-lock</EVENT>", 2 * load.slack);
  EXPECT_TRUE(printed) << "lost: neither printed nor in the spool; the listener said "
                       << listener->text(ChildStream::error);
  std::this_thread::sleep_for(load.slack);
  EXPECT_EQ(event_bodies(listener->text(ChildStream::output)), std::vector<std::string>{"taken-under-lock"});
  EXPECT_EQ(listener->wait_for_exit(0ms), std::nullopt);
  Figures("spool_lock_busy_arrival")
      .add("hold_ms", static_cast<long long>(hold.count()))
      .add("lost", printed ? 0 : 1)
      .report();
}

// The sender's bound passes while the busy listener waits for the spool's
// lock to store its frame: the sender resets and keeps the message itself,
// so the listener, once it has the lock, must not store it as well. The
// listener is held still until 7 s after the send, the lock held from 6.5 s
// to 11 s; the sender gives up at 10 s, the listener's wait would last
// until 12 s.
TEST(SpoolLockArrival, ASenderThatGaveUpWhileTheListenerWaitedForTheLockIsStoredOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "holds the listener still with SIGSTOP";
#else
  const LoadLevel& load = load_level();
  StressHome home;
  auto listener = home.start_waiting("pulse");
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(platform::remove_file(home.agent_file("pulse", ".idle-ready")));
  // The spool exists before the lock is taken on it.
  ASSERT_TRUE(spool_message("pulse", "peer", "before", home.vellery()));

  const auto pid = static_cast<pid_t>(listener->pid());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto sent = Clock::now();
  auto outcome =
      std::async(std::launch::async, [] { return deliver_message_with_outcome("pulse", "peer", "gave-up"); });
  std::this_thread::sleep_until(sent + 6500ms);
  auto holder =
      home.start_helper({"lock", "exclusive", "4500", path_to_utf8(home.agent_file("pulse", "spool.db"))});
  ASSERT_TRUE(holder) << holder.error();
  const bool locked = holder->wait_for(ChildStream::output, "LOCKED", load.start_limit);
  std::this_thread::sleep_until(sent + 7s);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(locked) << holder->text(ChildStream::error);
  EXPECT_EQ(outcome.get(), DeliveryOutcome::spooled);
  EXPECT_EQ(holder->wait_for_exit(load.settle_limit), 0) << holder->text(ChildStream::error);

  testing::write_text(home.agent_file("pulse", ".idle-ready"), "");
  EXPECT_TRUE(listener->wait_for(ChildStream::output, ">gave-up</EVENT>", 2 * load.slack));
  std::this_thread::sleep_for(load.slack);
  EXPECT_EQ(event_bodies(listener->text(ChildStream::output)),
            (std::vector<std::string>{"before", "gave-up"}))
      << listener->text(ChildStream::error);
#endif
}

INSTANTIATE_TEST_SUITE_P(Holds, SpoolLock,
                         ::testing::Values(LockCase{"held_3s_immediate", "immediate", 3s, false},
                                           LockCase{"held_7s_exclusive", "exclusive", 7s, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vell::stress
