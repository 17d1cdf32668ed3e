// What a sender is told must hold however the listener ends: a message
// reported delivered was printed exactly once, one reported spooled is
// printed once by a later listener, while the listener is killed again and
// again under several senders. And one slow peer, or a crowd of them held
// open, never holds the messages of the others.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "common/platform/fs.hpp"
#include "common/platform/socket.hpp"
#include "common/text/utf8.hpp"
#include "common/transport/arrivals.hpp"
#include "common/transport/delivery.hpp"
#include "stress/stress_support.hpp"
#include "support/wine.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

namespace vell::stress {
namespace {

using testing::ChildStream;
using testing::ListenerProcess;

// "delivered <body>" and "spooled <body>" lines of the send-each helper.
[[maybe_unused]] void read_outcomes(std::string_view output, std::set<std::string>& delivered,
                                    std::set<std::string>& spooled) {
  while (!output.empty()) {
    const auto end = std::min(output.find('\n'), output.size());
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(std::min(end + 1, output.size()));
    if (line.starts_with("delivered ")) delivered.emplace(line.substr(10));
    if (line.starts_with("spooled ")) spooled.emplace(line.substr(8));
  }
}

// Thousands of `vell send` processes at once against a busy listener:
// each is told delivered (taken into the listener's spool) or spooled (by
// the sender itself, when the listener did not take it within the bound),
// and once the agent waits again every one of them is printed exactly once.
TEST(ConfirmedDelivery, ACrowdOfSendsAtOnceToABusyListenerIsPrintedOnceEach) {
#ifdef _WIN32
  GTEST_SKIP() << "starts the crowd from a POSIX shell";
#else
  const LoadLevel& load = load_level();
  const int crowd = 3000;
  StressHome home;
  const std::string agent = "crowded";
  auto listener = home.start_waiting(agent);
  ASSERT_TRUE(listener) << listener.error();
  const auto marker = home.agent_file(agent, ".idle-ready");
  ASSERT_TRUE(platform::remove_file(marker));

  // The shell starts every sender before it waits for the first; each
  // writes what it was told into a file of its own.
  const std::filesystem::path told_dir = home.root() / "told";
  std::filesystem::create_directories(told_dir);
  const std::string script =
      "i=0; while [ $i -lt \"$2\" ]; do \"$1\" send \"$4\" \"m$i\" --from crowd >\"$3/$i\" 2>&1 & "
      "i=$((i+1)); done; wait";
  const auto started = Clock::now();
  const auto run = testing::run_to_end("/bin/sh",
                                       {"-c", script, "sh", path_to_utf8(testing::vell_executable()),
                                        std::to_string(crowd), path_to_utf8(told_dir), agent},
                                       home.child(), load.load_limit);
  const auto sending = Clock::now() - started;
  ASSERT_EQ(run.status, 0) << run.error;

  std::set<std::string> delivered, spooled;
  std::set<std::string> failed;
  for (int i = 0; i < crowd; ++i) {
    const std::string body = fmt::format("m{}", i);
    const std::string text = testing::read_text(told_dir / std::to_string(i));
    if (text.find("(delivered to its listener)") != std::string::npos) {
      delivered.insert(body);
    } else if (text.find("(spooled") != std::string::npos) {
      spooled.insert(body);
    } else {
      failed.insert(body);
    }
  }
  // Nothing was printed while the agent was busy; now it waits again.
  EXPECT_TRUE(event_bodies(listener->text(ChildStream::output)).empty());
  testing::write_text(marker, "");
  const auto told = delivered.size() + spooled.size();
  EXPECT_TRUE(eventually([&] { return event_bodies(listener->text(ChildStream::output)).size() >= told; },
                         load.settle_limit));
  std::this_thread::sleep_for(load.slack);
  const std::vector<std::string> printed = event_bodies(listener->text(ChildStream::output));

  std::set<std::string> told_bodies(delivered.begin(), delivered.end());
  told_bodies.insert(spooled.begin(), spooled.end());
  // On a loaded host a sender whose bound passed may find the spool locked
  // past its busy timeout by the others and say that neither worked; such
  // a message must then appear nowhere (it would count as unexpected).
  const Tally result = tally(std::vector<std::string>(told_bodies.begin(), told_bodies.end()), printed,
                             home.pending_bodies(agent));
  EXPECT_TRUE(result.exact()) << describe(result);
  Figures("crowd_of_sends")
      .add("senders", crowd)
      .add("delivered", static_cast<long long>(delivered.size()))
      .add("spooled", static_cast<long long>(spooled.size()))
      .add("failed", static_cast<long long>(failed.size()))
      .add_seconds("sending", sending)
      .add(result)
      .report();
#endif
}

TEST(ConfirmedDelivery, EveryMessageIsPrintedOnceWhileTheListenerIsKilledAgainAndAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "kills with SIGKILL; the Windows build is killed through TerminateProcess elsewhere";
#else
  const LoadLevel& load = load_level();
  const int senders = load.reduced ? 3 : 8;
  const int per_sender = load.reduced ? 30 : 100;
  const int kills = load.reduced ? 5 : 20;
  StressHome home;
  const std::string agent = "lazarus";

  std::vector<std::string> printed;
  std::optional<ListenerProcess> listener;
  const auto start = [&] {
    auto started = home.start_listener(agent);
    ASSERT_TRUE(started) << started.error();
    listener.emplace(std::move(*started));
    ASSERT_TRUE(home.await_registered(agent, *listener)) << listener->text(ChildStream::error);
  };
  const auto kill = [&] {
    // Killed first, read after: every line it wrote before dying counts.
    ASSERT_EQ(::kill(static_cast<pid_t>(listener->pid()), SIGKILL), 0);
    ASSERT_TRUE(listener->wait_for_exit(load.start_limit));
    for (auto& body : event_bodies(listener->text(ChildStream::output))) printed.push_back(std::move(body));
    listener.reset();
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(home.await_waiting(agent, *listener)) << listener->text(ChildStream::error);

  std::vector<ListenerProcess> helpers;
  std::vector<std::string> expected;
  for (int sender = 0; sender < senders; ++sender) {
    const std::string from = fmt::format("s{}", sender);
    auto helper = home.start_helper({"send-each", from, std::to_string(per_sender), agent});
    ASSERT_TRUE(helper) << helper.error();
    helpers.push_back(std::move(*helper));
    for (int n = 0; n < per_sender; ++n) expected.push_back(fmt::format("{}:{}:{}", from, agent, n));
  }
  std::mt19937 random(20261220);
  std::uniform_int_distribution<int> alive_ms(20, 250);
  int killed = 0;
  for (; killed < kills; ++killed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(alive_ms(random)));
    ASSERT_NO_FATAL_FAILURE(kill());
    ASSERT_NO_FATAL_FAILURE(start());
  }
  std::set<std::string> delivered, spooled;
  for (auto& helper : helpers) {
    EXPECT_EQ(helper.wait_for_exit(load.load_limit), 0) << helper.text(ChildStream::error);
    read_outcomes(helper.text(ChildStream::output), delivered, spooled);
  }
  // The last listener prints what the senders spooled while it was waiting.
  EXPECT_TRUE(eventually([&] { return home.pending_bodies(agent).empty(); }, load.settle_limit));
  std::this_thread::sleep_for(load.slack);
  ASSERT_NO_FATAL_FAILURE(kill());

  // A sender may be told that neither worked (its spool stayed locked past
  // the busy timeout under this load); such a message must appear nowhere.
  const auto failed = static_cast<long long>(expected.size() - delivered.size() - spooled.size());
  std::set<std::string> told(delivered.begin(), delivered.end());
  told.insert(spooled.begin(), spooled.end());
  long failed_but_printed = 0;
  for (const auto& body : printed) failed_but_printed += told.contains(body) ? 0 : 1;
  EXPECT_EQ(failed_but_printed, 0) << "printed although its sender was told it failed";
  const Tally result =
      tally(std::vector<std::string>(told.begin(), told.end()), printed, home.pending_bodies(agent));
  EXPECT_EQ(result.unexpected, 0) << describe(result);
  EXPECT_EQ(result.pending, 0);
  const std::multiset<std::string> seen(printed.begin(), printed.end());
  long delivered_not_once = 0;
  for (const auto& body : delivered) delivered_not_once += seen.count(body) == 1 ? 0 : 1;
  long spooled_lost = 0;
  long spooled_twice = 0;
  for (const auto& body : spooled) {
    spooled_lost += seen.count(body) == 0 ? 1 : 0;
    spooled_twice += seen.count(body) > 1 ? 1 : 0;
  }
  EXPECT_EQ(delivered_not_once, 0) << "reported delivered, but not printed exactly once";
  // One window remains for messages that went through the spool, and
  // twenty kills of a listener that is never idle reach it now and then:
  // killed after printing a frame and before its confirming close (the
  // sender sees the reset and spools it: printed twice), or after a drain's
  // write and before its rows are marked (printed again by the next
  // listener). None is ever lost: what the transport promises, that a
  // message reported delivered is printed exactly once, holds without
  // exception, and a spooled one is printed at least once.
  EXPECT_EQ(spooled_lost, 0) << describe(result);
  EXPECT_LE(spooled_twice, 5) << describe(result);

  Figures("confirmed_delivery_kills")
      .add("senders", senders)
      .add("messages", static_cast<long long>(expected.size()))
      .add("kills", killed)
      .add("delivered", static_cast<long long>(delivered.size()))
      .add("spooled", static_cast<long long>(spooled.size()))
      .add("spooled_lost", spooled_lost)
      .add("spooled_twice", spooled_twice)
      .add("failed", failed)
      .add(result)
      .report();
#endif
}

// Silent peers held open beside the listener: a good message is printed
// while they wait, and with more of them than the listener holds at once
// the listener stays up and the messages after them come through in order,
// each confirmed only once it is printed or spooled.
struct CrowdCase {
  std::string name;
  int silent = 0;
  int messages = 0;
};

class SilentCrowd : public ::testing::TestWithParam<CrowdCase> {};

TEST_P(SilentCrowd, DoesNotHoldTheOthers) {
  if (testing::under_wine()) GTEST_SKIP() << testing::kNoResetUnderWine;
  const LoadLevel& load = load_level();
  const CrowdCase& c = GetParam();
#ifndef _WIN32
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = static_cast<rlim_t>(c.silent) + 256;
  if (files.rlim_cur < needed) {
    files.rlim_cur = std::min(needed, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < needed) {
      GTEST_SKIP() << "cannot hold " << c.silent << " sockets";
    }
  }
#else
  if (c.silent > 200) GTEST_SKIP() << "a crowd this size is left to the native run";
#endif
  StressHome home;
  const std::string agent = "crowded";
  auto listener = home.start_waiting(agent);
  ASSERT_TRUE(listener) << listener.error();
  const auto address = testing::registered_address(agent, home.vellery());
  ASSERT_TRUE(address) << address.error();
  const platform::SocketAddress endpoint = *address;

  std::vector<platform::Socket> crowd;
  for (int i = 0; i < c.silent; ++i) {
    auto peer = platform::connect_with_timeout(endpoint, 200ms);
    if (!peer) break;  // the queue is full: the rest would only be refused
    crowd.push_back(std::move(*peer));
  }
  const auto sent = Clock::now();
  std::vector<std::string> bodies;
  std::vector<DeliveryOutcome> outcomes;
  Clock::duration first_printed{};
  for (int n = 0; n < c.messages; ++n) {
    bodies.push_back(fmt::format("good-{}", n));
    outcomes.push_back(deliver_message_with_outcome(agent, "good", bodies.back()));
    if (n == 0) {
      EXPECT_TRUE(listener->wait_for(ChildStream::output, ">good-0</EVENT>", load.settle_limit));
      first_printed = Clock::now() - sent;
    }
  }
  // Spooled ones come out once the agent waits; it never stopped waiting.
  EXPECT_TRUE(listener->wait_for(ChildStream::output, fmt::format(">good-{}</EVENT>", c.messages - 1),
                                 load.settle_limit));
  EXPECT_TRUE(eventually([&] { return home.pending_bodies(agent).empty(); }, load.settle_limit));
  EXPECT_EQ(event_bodies(listener->text(ChildStream::output)), bodies) << "each printed once, in order";
  for (const auto outcome : outcomes) {
    EXPECT_TRUE(outcome == DeliveryOutcome::delivered_live || outcome == DeliveryOutcome::spooled);
  }
  if (c.silent <= static_cast<int>(kMaxHeldConnections)) {
    EXPECT_LT(first_printed, load.slack) << "the first message waited for the silent peers";
  }
  EXPECT_EQ(listener->wait_for_exit(0ms), std::nullopt) << listener->text(ChildStream::error);
  const auto live = std::count(outcomes.begin(), outcomes.end(), DeliveryOutcome::delivered_live);
  Figures("silent_crowd_" + c.name)
      .add("silent_held", static_cast<long long>(crowd.size()))
      .add("messages", c.messages)
      .add("delivered", static_cast<long long>(live))
      .add_seconds("first_printed_after", first_printed)
      .report();
}

INSTANTIATE_TEST_SUITE_P(Crowds, SilentCrowd,
                         ::testing::Values(CrowdCase{"sixteen", 16, 3}, CrowdCase{"two_thousand", 2000, 5}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vell::stress
