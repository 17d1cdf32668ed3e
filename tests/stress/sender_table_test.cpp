// Who gets in: senders of another user (the test, run as root, forks and
// drops each to `nobody`) and of our own user, written to wait for the
// confirmation or to write and close at once, against a listener that
// waits or is busy, with --unverified-peers refuse (the Linux default) or
// accept. What each prints or spools, and what each sender is told.

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/platform/fs.hpp"
#include "common/platform/socket.hpp"
#include "common/transport/delivery.hpp"
#include "common/transport/frame.hpp"
#include "stress/stress_support.hpp"

namespace vell::stress {
namespace {

#ifndef _WIN32

using testing::ChildStream;

enum class Kind {
  foreign_write_close,
  foreign_keeps,
  foreign_trickles,
  foreign_length_only,
  own_waits,
  own_write_close
};

struct Sender {
  const char* name;
  Kind kind;
  bool foreign;
};

constexpr Sender kSenders[] = {
    {"foreign-write-close", Kind::foreign_write_close, true},
    {"foreign-keeps", Kind::foreign_keeps, true},
    {"foreign-trickles", Kind::foreign_trickles, true},
    {"foreign-length-only", Kind::foreign_length_only, true},
    {"own-waits", Kind::own_waits, false},
    {"own-write-close", Kind::own_write_close, false},
};

// What the sender saw of the listener's end: 0 a reset (or a failed
// write), 1 an orderly close, 2 nothing within the bound, 3 it could not run.
enum Seen { kReset = 0, kOrderly = 1, kNothing = 2, kBroken = 3 };

int raw_sender(const platform::SocketAddress& address, Kind kind, const std::string& body, bool foreign) {
  if (foreign && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
    return kBroken;
  auto connection = platform::connect_with_timeout(address, 2s);
  // A listener that refuses at once can reset the connection before the
  // connect has seen it established.
  if (!connection) return kReset;
  std::string frame = testing::frame_bytes("__REPLY_TO__:x\n" + body + "\n");
  if (kind == Kind::foreign_length_only) frame.resize(4);
  if (kind == Kind::foreign_trickles) {
    for (const char byte : frame) {
      if (!platform::send_some(*connection, std::string_view(&byte, 1))) return kReset;
      std::this_thread::sleep_for(20ms);
    }
  } else if (!platform::send_some(*connection, frame)) {
    return kReset;
  }
  if (kind == Kind::foreign_write_close || kind == Kind::own_write_close) return kOrderly;
  switch (platform::wait_for_peer_end(*connection, std::chrono::steady_clock::now() + 5s)) {
    case platform::PeerEnd::orderly: return kOrderly;
    case platform::PeerEnd::reset: return kReset;
    case platform::PeerEnd::timed_out: return kNothing;
  }
  return kBroken;
}

// Runs the sender in a child of its own (the foreign ones as nobody).
int run_raw_sender(const platform::SocketAddress& address, const Sender& sender, const std::string& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(raw_sender(address, sender.kind, body, sender.foreign));
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return kBroken;
  if (!WIFEXITED(status)) return kBroken;
  return WEXITSTATUS(status);
}

struct TableCase {
  const char* name;
  bool busy;
  bool accept_unverified;
};

class SenderTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(SenderTable, OnlyOurOwnUsersSendersGetIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a sender as another user (nobody)";
  const LoadLevel& load = load_level();
  const TableCase& c = GetParam();
  StressHome home;
  const std::string agent = "table";
  std::vector<std::string> extra;
  if (c.accept_unverified) extra = {"--unverified-peers", "accept"};
  auto listener = home.start_waiting(agent, extra);
  ASSERT_TRUE(listener) << listener.error();
  if (c.busy) {
    ASSERT_TRUE(platform::remove_file(home.agent_file(agent, ".idle-ready")));
  }
  const auto parsed = testing::registered_address(agent, home.vellery());
  ASSERT_TRUE(parsed) << parsed.error();
  const platform::SocketAddress address = *parsed;
  const auto listener_pid = static_cast<pid_t>(listener->pid());

  std::vector<std::string> served;
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    const std::string body = fmt::format("from {}", sender.name);
    const bool writes_and_closes =
        sender.kind == Kind::foreign_write_close || sender.kind == Kind::own_write_close;
    if (sender.kind == Kind::own_waits) {
      EXPECT_EQ(deliver_message_with_outcome(agent, "x", body), DeliveryOutcome::delivered_live);
      served.push_back(body);
      continue;
    }
    // A sender that writes and closes is gone before it is checked: the
    // listener is held still meanwhile, so that its owner is never seen.
    if (writes_and_closes) {
      ASSERT_EQ(::kill(listener_pid, SIGSTOP), 0);
    }
    const int seen = run_raw_sender(address, sender, body);
    if (writes_and_closes) {
      ASSERT_EQ(::kill(listener_pid, SIGCONT), 0);
    }
    if (writes_and_closes) {
      EXPECT_EQ(seen, kOrderly);
      if (c.accept_unverified) served.push_back(body);
    } else {
      EXPECT_EQ(seen, kReset) << "another user's sender was not refused";
    }
    std::this_thread::sleep_for(200ms);  // taken (or refused) before the next one
  }

  // Our own waiting sender is confirmed only once its frame is taken, so a
  // final one shows that everything before it has been dealt with.
  EXPECT_EQ(deliver_message_with_outcome(agent, "x", "last"), DeliveryOutcome::delivered_live);
  served.push_back("last");
  if (c.busy) {
    EXPECT_EQ(home.pending_bodies(agent), served);
    EXPECT_EQ(event_bodies(listener->text(ChildStream::output)), std::vector<std::string>{});
  } else {
    EXPECT_TRUE(listener->wait_for(ChildStream::output, ">last</EVENT>", load.slack));
    EXPECT_EQ(event_bodies(listener->text(ChildStream::output)), served);
    EXPECT_TRUE(home.pending_bodies(agent).empty());
  }
  const std::string error = listener->text(ChildStream::error);
  EXPECT_NE(error.find("Refused a connection from 127.0.0.1:"), std::string::npos) << error;
  EXPECT_EQ(listener->wait_for_exit(0ms), std::nullopt) << error;
}

// A connection that ends without a byte (how the relay wakes a listener)
// brings nothing to refuse: whoever owned it, it leaves no refusal line.
TEST(SenderTable, AConnectionThatBringsNothingIsNoRefusal) {
  StressHome home;
  const std::string agent = "woken";
  auto listener = home.start_waiting(agent);
  ASSERT_TRUE(listener) << listener.error();
  const auto address = testing::registered_address(agent, home.vellery());
  ASSERT_TRUE(address) << address.error();
  // Held still, the listener sees the connection only once it has ended.
  const auto listener_pid = static_cast<pid_t>(listener->pid());
  ASSERT_EQ(::kill(listener_pid, SIGSTOP), 0);
  { auto wake = platform::connect_with_timeout(*address, 2s); }
  ASSERT_EQ(::kill(listener_pid, SIGCONT), 0);
  EXPECT_EQ(deliver_message_with_outcome(agent, "x", "after"), DeliveryOutcome::delivered_live);
  EXPECT_TRUE(listener->wait_for(ChildStream::output, ">after</EVENT>", load_level().slack));
  const std::string error = listener->text(ChildStream::error);
  EXPECT_EQ(error.find("Refused"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(States, SenderTable,
                         ::testing::Values(TableCase{"waiting_refuse", false, false},
                                           TableCase{"busy_refuse", true, false},
                                           TableCase{"waiting_accept", false, true},
                                           TableCase{"busy_accept", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace
}  // namespace vell::stress
