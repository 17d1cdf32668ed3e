/*
 * Checks how a message reaches an agent: over a live connection to the address in its registry
 * row, or into its spool when that fails. The Delivery fixture gives each test a scratch home, and
 * the tests write registry rows pointing at a working, misbehaving or closed listener before they
 * send. They then compare the reported outcome with what the listener read, what the spool holds
 * and whether the row is still there. The groups before it cover two building blocks: telling a
 * running process from an ended one, and parsing the registry's address text.
 */
#include "common/transport/delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/env.hpp"
#include "common/platform/process.hpp"
#include "common/platform/socket.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/text/utf8.hpp"
#include "common/transport/endpoint.hpp"
#include "common/transport/frame.hpp"
#include "common/vellery/home.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"
#include "support/wine.hpp"

namespace vell {

namespace platform {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// SocketAddress and not in the anonymous one below.
void PrintTo(const SocketAddress& address, std::ostream* out) {
  *out << "SocketAddress{" << address.text() << "}";
}
}  // namespace platform

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Run only as the child of exited_process_pid(): leaves its pid behind and ends.
TEST(ExitedProcessChild, DISABLED_WritePid) {
  // The DISABLED_ prefix keeps this test out of ordinary runs. If disabled tests are run by hand,
  // the missing variable makes it skip instead of writing anywhere.
  const auto target = platform::get_env("VELL_TEST_PID_FILE");
  if (!target) GTEST_SKIP() << "runs as a child process only";
  testing::write_text(path_from_utf8(*target), std::to_string(platform::current_pid()));
}

// The id of a process that has run and ended (and been waited for).
std::uint32_t exited_process_pid() {
  // The directory has to outlive both the child and the read of its file, and the variable has to
  // be set before the child starts, so that the child inherits it.
  testing::ScopedTempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  testing::ScopedEnv target("VELL_TEST_PID_FILE", path_to_utf8(pid_file));
  EXPECT_EQ(testing::run_test_child("ExitedProcessChild.*"), 0);
  const std::string text = testing::read_text(pid_file);
  EXPECT_FALSE(text.empty()) << "the child left no pid";
  // stoul throws on empty text, so a child that left nothing yields 0 instead, on top of the
  // failure recorded above.
  return text.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(text));
}

// Pid 0 must count as not running. The ended child must have had a pid other than our own, which
// shows that it really ran as a separate process.
TEST(ProcessAlive, TellsRunningFromEnded) {
  EXPECT_TRUE(platform::process_alive(platform::current_pid()));
  EXPECT_FALSE(platform::process_alive(0));
  const std::uint32_t ended = exited_process_pid();
  ASSERT_NE(ended, 0u);
  EXPECT_NE(ended, platform::current_pid());
  EXPECT_FALSE(platform::process_alive(ended)) << "pid " << ended;
}

// One text and the address it must parse to; an empty optional means that the text must be
// refused.
struct AddressCase {
  const char* text;
  std::optional<platform::SocketAddress> parsed;
};

// Prints the text alone, so a failing case is named by its input.
void PrintTo(const AddressCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(std::string(c.text));
}

class SocketAddressText : public ::testing::TestWithParam<AddressCase> {};

// Each accepted text goes both ways: "[::1]:9" must give host "::1" without brackets, port 9 and
// ipv6 true, and text() must put the brackets back.
TEST_P(SocketAddressText, ParsesOnlyWhatTheRegistryWrites) {
  const auto parsed = parse_socket_address(GetParam().text);
  ASSERT_EQ(parsed.has_value(), GetParam().parsed.has_value()) << GetParam().text;
  // The assertion above has already matched both sides, so a refused text ends here and the
  // dereferences below always have a value.
  if (!parsed) return;
  EXPECT_EQ(parsed->host, GetParam().parsed->host);
  EXPECT_EQ(parsed->port, GetParam().parsed->port);
  EXPECT_EQ(parsed->ipv6, GetParam().parsed->ipv6);
  EXPECT_EQ(parsed->text(), GetParam().text) << "parsing is the inverse of the registry's text form";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SocketAddressText,
    ::testing::Values(AddressCase{"127.0.0.1:80", platform::SocketAddress{"127.0.0.1", 80, false}},
                      AddressCase{"0.0.0.0:0", platform::SocketAddress{"0.0.0.0", 0, false}},
                      AddressCase{"255.255.255.255:65535",
                                  platform::SocketAddress{"255.255.255.255", 65535, false}},
                      AddressCase{"[::1]:9", platform::SocketAddress{"::1", 9, true}},
                      AddressCase{"[::]:1", platform::SocketAddress{"::", 1, true}},
                      AddressCase{"[2001:db8::7:1]:443", platform::SocketAddress{"2001:db8::7:1", 443, true}},
                      AddressCase{"[1:2:3:4:5:6:7:8]:2", platform::SocketAddress{"1:2:3:4:5:6:7:8", 2, true}},
                      AddressCase{"[::ffff:10.0.0.1]:3", platform::SocketAddress{"::ffff:10.0.0.1", 3, true}},
                      AddressCase{"", std::nullopt}, AddressCase{"127.0.0.1", std::nullopt},
                      AddressCase{"127.0.0.1:", std::nullopt}, AddressCase{"127.0.0.1:65536", std::nullopt},
                      AddressCase{"127.0.0.1:-1", std::nullopt}, AddressCase{"127.0.0.1:+80", std::nullopt},
                      AddressCase{"127.0.0.1:8o", std::nullopt}, AddressCase{"localhost:80", std::nullopt},
                      AddressCase{"1.2.3:80", std::nullopt}, AddressCase{"1.2.3.4.5:80", std::nullopt},
                      AddressCase{"256.0.0.1:80", std::nullopt}, AddressCase{"01.2.3.4:80", std::nullopt},
                      AddressCase{"1..3.4:80", std::nullopt}, AddressCase{" 127.0.0.1:80", std::nullopt},
                      AddressCase{"::1:80", std::nullopt}, AddressCase{"[::1]", std::nullopt},
                      AddressCase{"[127.0.0.1]:80", std::nullopt}, AddressCase{"[1::2::3]:1", std::nullopt},
                      AddressCase{"[1:2:3:4:5:6:7:8:9]:1", std::nullopt},
                      AddressCase{"[1:2:3:4:5:6:7]:1", std::nullopt},
                      AddressCase{"[12345::]:1", std::nullopt}, AddressCase{"[:1]:1", std::nullopt},
                      AddressCase{"[1:]:1", std::nullopt}, AddressCase{"[g::]:1", std::nullopt}));

// A scratch home with the agent "bob" as the recipient.
class Delivery : public ::testing::Test {
 protected:
  // Has to stay the first member: members are initialised in order of declaration, so
  // vellery_dir() below already sees the scratch home.
  testing::ScopedTempHome home;
  fs::path vellery = vellery_dir();

  // Lists without taking: the tests call this several times in a row and expect the same messages.
  // A failed listing is recorded as a test failure and then looks like an empty spool.
  std::vector<SpoolMessage> spooled(std::string_view agent = "bob") {
    auto pending = list_pending(agent, vellery);
    EXPECT_TRUE(pending) << pending.error().text;
    return pending ? *pending : std::vector<SpoolMessage>{};
  }

  // A registry row as a listener of process `pid` would have left it.
  void register_row(std::string_view agent, const platform::SocketAddress& address, std::uint32_t pid) {
    // register_agent has no parameter for a pid, so the row is written first and its pid column is
    // then overwritten through a separate connection. A failed ASSERT leaves this helper only; the
    // calling test goes on.
    ASSERT_TRUE(register_agent(agent, address, vellery));
    auto connection = sqlite::Connection::open(vellery / ".registry");
    ASSERT_TRUE(connection);
    auto statement = connection->prepare("UPDATE agents SET pid = ?1 WHERE id = ?2");
    ASSERT_TRUE(statement);
    // Widened to 64 bits, so that a pid above 2147483647 is not stored as a negative number.
    ASSERT_TRUE(statement->bind(1, static_cast<std::int64_t>(pid)));
    ASSERT_TRUE(statement->bind(2, agent));
    ASSERT_TRUE(statement->run());
  }

  // A loopback port on which nobody listens any more.
  static std::uint16_t closed_port() {
    // The system picks the port for a real listener, and that listener is closed when the function
    // returns.
    auto socket = platform::listen_loopback();
    EXPECT_TRUE(socket);
    const auto address = platform::local_address(*socket);
    EXPECT_TRUE(address);
    return address ? address->port : std::uint16_t{1};
  }

  // Collects paths and not contents: two snapshots are equal when no file or directory has
  // appeared or gone in between.
  std::set<fs::path> vellery_entries() {
    std::set<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(vellery)) entries.insert(entry.path());
    return entries;
  }
};

// Accepting runs on a second thread because the sender reports delivered_live only once the
// listener has closed the connection in order. On a single thread the sender would wait for a
// close that could not happen yet.
TEST_F(Delivery, LiveListenerGetsTheFrameAndTheSpoolStaysEmpty) {
  auto endpoint = bind_endpoint("bob", 500ms);
  ASSERT_TRUE(endpoint) << endpoint.error();
  auto taken = std::async(std::launch::async, [&endpoint] { return accept_message(*endpoint); });
  EXPECT_EQ(deliver_message_with_outcome("bob", "alpha", "hi"), DeliveryOutcome::delivered_live);
  // The sender's id travels as a header line before the body, and the frame's text ends in a line
  // feed that the body did not have.
  EXPECT_EQ(taken.get(), "__REPLY_TO__:alpha\nhi\n");
  EXPECT_TRUE(spooled().empty());
  EXPECT_EQ(endpoint->wait_readable(100ms), platform::WaitResult::timeout) << "one connection per message";
}

// What the sender makes of each way a listener can end the connection: only
// an orderly close after the whole frame counts as delivered; with a reset
// the message is in the spool, once.
enum class ListenerEnd { closes_after_reading, resets_after_reading, closes_unread, resets_unread };

// The name becomes the suffix of the test's name, so it may hold letters, digits and underscores
// only.
struct ConfirmCase {
  std::string name;
  ListenerEnd end = ListenerEnd::closes_after_reading;
  DeliveryOutcome outcome = DeliveryOutcome::delivered_live;
};

class DeliveryConfirmation : public Delivery, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(DeliveryConfirmation, OnlyAnOrderlyCloseAfterTheFrameCountsAsDelivered) {
  // Only the orderly close runs under Wine; the three other endings depend on a reset reaching the
  // sender.
  if (GetParam().end != ListenerEnd::closes_after_reading && testing::under_wine()) {
    GTEST_SKIP() << testing::kNoResetUnderWine;
  }
  auto listener = platform::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  const auto local = platform::local_address(*listener);
  ASSERT_TRUE(local) << local.error();
  // A plain listening socket does not register itself, so the row is written by hand. With our own
  // pid it is the row of a running process.
  register_row("bob", {local->host, local->port}, platform::current_pid());
  const ListenerEnd end = GetParam().end;
  // Failures come back as text in place of the frame, so they show up in the comparison after
  // get(). The listener is captured by reference and must outlive the task.
  auto read = std::async(std::launch::async, [&listener, end]() -> std::string {
    auto connection = platform::accept_connection(*listener);
    if (!connection) return connection.error();
    std::string text;
    if (end == ListenerEnd::closes_after_reading || end == ListenerEnd::resets_after_reading) {
      SocketStream stream(*connection, std::chrono::steady_clock::now() + 2s);
      text = read_frame(stream).value_or("read failed");
    } else {
      std::this_thread::sleep_for(100ms);  // the frame is in the buffers, unread
    }
    // The two unread endings part here: one resets by an explicit call, the other closes normally
    // and leaves the reset to the system.
    if (end == ListenerEnd::resets_after_reading || end == ListenerEnd::resets_unread) {
      platform::reset_connection(*connection);
    } else {
      (void)platform::set_reset_on_close(*connection, false);  // the listening socket's default is a reset
    }
    return text;
  });
  EXPECT_EQ(deliver_message_with_outcome("bob", "alpha", "hi"), GetParam().outcome);
  const std::string text = read.get();
  // In the unread cases the listener never fills the text, so there is no frame to compare.
  if (end == ListenerEnd::closes_after_reading || end == ListenerEnd::resets_after_reading) {
    EXPECT_EQ(text, "__REPLY_TO__:alpha\nhi\n");
  }
  EXPECT_EQ(spooled().size(), GetParam().outcome == DeliveryOutcome::spooled ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DeliveryConfirmation,
    ::testing::Values(ConfirmCase{"closes_after_reading", ListenerEnd::closes_after_reading,
                                  DeliveryOutcome::delivered_live},
                      ConfirmCase{"resets_after_reading", ListenerEnd::resets_after_reading,
                                  DeliveryOutcome::spooled},
                      // A listener that dies before reading: the system closes its socket
                      // with the frame unread, which resets the connection.
                      ConfirmCase{"closes_unread", ListenerEnd::closes_unread, DeliveryOutcome::spooled},
                      ConfirmCase{"resets_unread", ListenerEnd::resets_unread, DeliveryOutcome::spooled}),
    [](const auto& info) { return info.param.name; });

// Without a registry row there is nothing to connect to. An empty sender id is allowed and stored
// as empty, and the second message is listed after the first.
TEST_F(Delivery, UnregisteredAgentGetsItInItsSpool) {
  deliver_message("bob", "alpha", "hi there");
  ASSERT_EQ(spooled().size(), 1u);
  EXPECT_EQ(spooled()[0].from_id, "alpha");
  EXPECT_EQ(spooled()[0].body, "hi there");
  EXPECT_EQ(deliver_message_with_outcome("bob", "", "second"), DeliveryOutcome::spooled);
  ASSERT_EQ(spooled().size(), 2u);
  EXPECT_EQ(spooled()[1].from_id, "");
  EXPECT_EQ(spooled()[1].body, "second");
}

// Two things come together before the row goes: the connection fails and the process that the row
// names has ended.
TEST_F(Delivery, RowOfAnEndedProcessIsRemovedAndTheMessageSpooled) {
  register_row("bob", {"127.0.0.1", closed_port()}, exited_process_pid());
  EXPECT_EQ(deliver_message_with_outcome("bob", "alpha", "hi"), DeliveryOutcome::spooled);
  EXPECT_EQ(lookup_address("bob", vellery), std::nullopt);
  ASSERT_EQ(spooled().size(), 1u);
  EXPECT_EQ(spooled()[0].from_id, "alpha");
  EXPECT_EQ(spooled()[0].body, "hi");
}

// The counterpart of the test above: a refused connection alone does not cost a running process
// its row, so address and pid both stay as registered.
TEST_F(Delivery, RowOfARunningProcessStaysWhenItsPortIsClosed) {
  const platform::SocketAddress address{"127.0.0.1", closed_port()};
  register_row("bob", address, platform::current_pid());
  EXPECT_EQ(deliver_message_with_outcome("bob", "alpha", "hi"), DeliveryOutcome::spooled);
  EXPECT_EQ(lookup_address("bob", vellery), address.text());
  EXPECT_EQ(lookup_pid("bob", vellery), platform::current_pid());
  EXPECT_EQ(spooled().size(), 1u);
}

// A listener that holds its socket but never takes the connection (stopped,
// or stuck in a long pass) cannot hold a sender for ever: a frame larger
// than the loopback buffers goes to the spool once the write timeout is up.
TEST_F(Delivery, AFrameThatIsNeverReadGoesToTheSpoolAfterTheWriteTimeout) {
  // The system completes connections to a listening socket before anyone accepts them, so the
  // connect succeeds and it is the write that stalls.
  auto stuck = platform::listen_loopback();
  ASSERT_TRUE(stuck) << stuck.error();
  const auto local = platform::local_address(*stuck);
  ASSERT_TRUE(local) << local.error();
  register_row("bob", {local->host, local->port}, platform::current_pid());
  // The header line "__REPLY_TO__:alpha" with its line feed takes 19 bytes and the closing line
  // feed one more, so the text stays 80 bytes below the limit and is not refused for its size.
  const std::string body(kMaxFrameBytes - 100, 'x');

  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(deliver_message_with_outcome("bob", "alpha", body), DeliveryOutcome::spooled);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(took, kWriteTimeout + 8s) << "the spool write of the body included";
  const auto pending = spooled();
  ASSERT_EQ(pending.size(), 1u);
  // Comparing sizes keeps a failure from printing the whole body.
  EXPECT_EQ(pending[0].body.size(), body.size());
}

TEST_F(Delivery, UnusableAddressSpoolsWithoutJudgingTheRow) {
  // Nothing was tried, so nothing proves the row stale, however dead its process.
  register_row("bob", {"not-an-address", 80}, exited_process_pid());
  EXPECT_EQ(deliver_message_with_outcome("bob", "alpha", "hi"), DeliveryOutcome::spooled);
  EXPECT_EQ(lookup_address("bob", vellery), "not-an-address:80");
  EXPECT_EQ(spooled().size(), 1u);
}

// The parameter is a recipient id that delivery must refuse.
class DeliveryToRefusedId : public Delivery, public ::testing::WithParamInterface<std::string> {};

TEST_P(DeliveryToRefusedId, StoresNothingAndConnectsNowhere) {
  // A listener that a registry row under the refused id points at.
  auto endpoint = bind_endpoint("bob", 500ms);
  ASSERT_TRUE(endpoint) << endpoint.error();
  const auto local = platform::local_address(endpoint->socket());
  ASSERT_TRUE(local);
  // The registry itself accepts these ids, so the refusal has to come from the delivery code. The
  // row points at a live listener, which would notice a connection.
  ASSERT_TRUE(register_agent(GetParam(), {local->host, local->port}, vellery));
  // Taken after the registration, so the registry's own files are in both snapshots and a new
  // spool file would stand out.
  const auto before = vellery_entries();

  EXPECT_EQ(deliver_message_with_outcome(GetParam(), "alpha", "hi"), DeliveryOutcome::dropped);
  EXPECT_EQ(endpoint->wait_readable(200ms), platform::WaitResult::timeout);
  EXPECT_EQ(vellery_entries(), before);
}

// The last id ends in the control byte 1. A zero byte would not do here, since the conversion from
// a C string stops at it.
INSTANTIATE_TEST_SUITE_P(Ids, DeliveryToRefusedId,
                         ::testing::Values("", "..", "a/b", "line\nbreak", "nul\x01"));

}  // namespace
}  // namespace vell
