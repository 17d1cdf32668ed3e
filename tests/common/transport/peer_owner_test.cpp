// The same-user check on accepted connections: reading the kernel's TCP
// tables, the owner of live connections, and a listener that receives a
// frame from another user (nobody, when the tests run as root).

#include "common/platform/peer_owner.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <grp.h>
#include <unistd.h>
#endif

#include "common/platform/socket.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/transport/delivery.hpp"
#include "common/transport/endpoint.hpp"
#include "common/transport/frame.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/markers.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "vell/poll/listener_options.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::PeerOwner;

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// ---- Reading /proc/net/tcp tables

TEST(ProcNetAddress, IsEachAddressWordInHostOrderThenThePort) {
  const std::array<std::uint8_t, 4> loopback = {127, 0, 0, 1};
  EXPECT_EQ(platform::proc_net_address(loopback, 8080), kLittleEndian ? "0100007F:1F90" : "7F000001:1F90");

  std::array<std::uint8_t, 16> v6_loopback{};
  v6_loopback[15] = 1;
  EXPECT_EQ(platform::proc_net_address(v6_loopback, 80), kLittleEndian
                                                             ? "00000000000000000000000001000000:0050"
                                                             : "00000000000000000000000000000001:0050");

  const std::array<std::uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  EXPECT_EQ(platform::proc_net_address(mapped, 0xFFFF), kLittleEndian
                                                            ? "0000000000000000FFFF00000100007F:FFFF"
                                                            : "00000000000000000000FFFF7F000001:FFFF");
}

// A table as the kernel writes it: the header, a listening socket, our
// listener's accepted end, and peers in several states.
constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:9C40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 8195 1 "
    "0000000045fa035a 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 9001 1 "
    "00000000cc426f0b 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 9002 1 "
    "00000000cc426f0c 20 4 30 10 -1\n"
    "   3: 0100007F:D432 0100007F:9C40 06 00000000:00000000 03:00000E3F 00000000     0        0 0 3 "
    "00000000ade2fe7b\n"
    "   4: 0100007F:D433 0100007F:9C40 06 00000000:00000000 03:00000E40 00000000     0        0 0 3 "
    "00000000ade2fe7c\n"
    "   5: 0100007F:D433 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 65534        0 9005 1 "
    "00000000cc426f0d 20 4 30 10 -1\n"
    "   6: 0100007F:D434 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 4294967296 0 9006 1\n"
    "   7: 0100007F:D435 0100007F:9C40 01\n"
    "   8: 0100007f:d436 0100007f:9c40 01 00000000:00000000 00:00000000 00000000    42        0 9008 1";

struct OwnerCase {
  const char* name;
  const char* local;
  const char* remote;
  std::optional<std::uint32_t> uid;
};

void PrintTo(const OwnerCase& c, std::ostream* out) { *out << c.name; }

class ProcNetTcpOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(ProcNetTcpOwner, IsTheUidOfTheLiveRowWithBothAddresses) {
  EXPECT_EQ(platform::proc_net_tcp_owner(kTable, GetParam().local, GetParam().remote), GetParam().uid);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProcNetTcpOwner,
    ::testing::Values(OwnerCase{"live_peer", "0100007F:D431", "0100007F:9C40", 1000},
                      // Our own accepted end has the same addresses the other way round.
                      OwnerCase{"our_end_is_not_the_peer", "0100007F:9C40", "0100007F:D431", 0},
                      OwnerCase{"other_remote", "0100007F:D431", "0100007F:9C41", std::nullopt},
                      OwnerCase{"listener_row_by_its_own_addresses", "0100007F:9C40", "00000000:0000", 0},
                      // A closed socket shows uid 0 for whoever owned it: no owner.
                      OwnerCase{"closed_peer", "0100007F:D432", "0100007F:9C40", std::nullopt},
                      OwnerCase{"live_row_after_a_closed_one", "0100007F:D433", "0100007F:9C40", 65534},
                      OwnerCase{"uid_beyond_32_bits", "0100007F:D434", "0100007F:9C40", std::nullopt},
                      OwnerCase{"truncated_row", "0100007F:D435", "0100007F:9C40", std::nullopt},
                      OwnerCase{"lower_case_hex_last_line", "0100007F:D436", "0100007F:9C40", 42},
                      OwnerCase{"header_words", "local_address", "rem_address", std::nullopt},
                      OwnerCase{"absent", "0100007F:0001", "0100007F:9C40", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcNetTcpOwner, FindsNothingInTextThatIsNoTable) {
  for (const std::string_view text :
       {std::string_view(), std::string_view("\n\n"), std::string_view("0: 0100007F:D431 0100007F:9C40"),
        std::string_view("   2: 0100007F:D431 0100007F:9C40 01 a b c 1000 0")}) {
    EXPECT_EQ(platform::proc_net_tcp_owner(text, "0100007F:D431", "0100007F:9C40"), std::nullopt) << text;
  }
}

// ---- Live connections of this process

platform::SocketAddress address_of(const platform::Socket& socket) {
  auto address = platform::local_address(socket);
  EXPECT_TRUE(address) << address.error();
  return address ? *address : platform::SocketAddress{};
}

struct Connection {
  platform::Socket listener;
  platform::Socket client;
  platform::Socket accepted;
};

Connection connect_to_self() {
  Connection c;
  auto listener = platform::listen_loopback();
  EXPECT_TRUE(listener) << listener.error();
  if (!listener) return c;
  c.listener = std::move(*listener);
  auto client = platform::connect_with_timeout(address_of(c.listener), 2s);
  EXPECT_TRUE(client) << client.error();
  if (client) c.client = std::move(*client);
  auto accepted = platform::accept_connection(c.listener);
  EXPECT_TRUE(accepted) << accepted.error();
  if (accepted) c.accepted = std::move(*accepted);
  return c;
}

// Never another user. Linux names this process as the owner; Wine names
// no owner for any socket, so under Wine the answer is unknown.
TEST(PeerOwner, OfAConnectionFromThisProcessIsTheSameUser) {
  const Connection c = connect_to_self();
  ASSERT_TRUE(c.accepted.is_open());
  const PeerOwner owner = platform::peer_owner(c.accepted);
  EXPECT_NE(owner, PeerOwner::other_user);
#ifndef _WIN32
  EXPECT_EQ(owner, PeerOwner::same_user);
#endif
}

// A sender may reach the IPv4 listener from an IPv6 socket, through the
// IPv4-mapped address; the system then keeps its addresses in that form.
TEST(PeerOwner, OfADualStackSenderIsFoundToo) {
  auto listener = platform::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  auto client = platform::connect_with_timeout({"::ffff:127.0.0.1", address_of(*listener).port, true}, 2s);
  if (!client) GTEST_SKIP() << "an IPv6 socket cannot reach an IPv4 address here: " << client.error();
  auto accepted = platform::accept_connection(*listener);
  ASSERT_TRUE(accepted) << accepted.error();
  const PeerOwner owner = platform::peer_owner(*accepted);
  EXPECT_NE(owner, PeerOwner::other_user);
#ifndef _WIN32
  EXPECT_EQ(owner, PeerOwner::same_user);
#endif
}

// Once the peer has closed its end the system no longer names its owner;
// the check must not mistake what is left for a socket of the superuser.
TEST(PeerOwner, OfAPeerThatHasClosedIsUnknown) {
  Connection c = connect_to_self();
  ASSERT_TRUE(c.accepted.is_open());
  c.client.close();
  ASSERT_EQ(platform::wait_readable(c.accepted, 5s), platform::WaitResult::ready);
  PeerOwner owner = platform::peer_owner(c.accepted);
  // The peer's side settles a moment after its close reaches us.
  for (const auto deadline = Clock::now() + 5s; owner != PeerOwner::unknown && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    owner = platform::peer_owner(c.accepted);
  }
  EXPECT_EQ(owner, PeerOwner::unknown);
}

#ifndef _WIN32
// The table reader against the kernel's own text, which Linux also uses
// where its socket diagnostics are out of reach.
TEST(ProcNetTcpOwner, FindsThisProcessInTheKernelsTable) {
  const Connection c = connect_to_self();
  ASSERT_TRUE(c.accepted.is_open());
  auto table_form = [](const platform::SocketAddress& end) {
    std::array<std::uint8_t, 4> bytes{};
    EXPECT_EQ(::inet_pton(AF_INET, end.host.c_str(), bytes.data()), 1) << end.host;
    return platform::proc_net_address(bytes, end.port);
  };
  const std::string peer = table_form(address_of(c.client));
  const std::string ours = table_form(address_of(c.accepted));
  EXPECT_EQ(platform::proc_net_tcp_owner(testing::read_text("/proc/net/tcp"), peer, ours), ::geteuid());
}
#endif

// Most senders write their frame and close at once, usually before the
// listener gets to look at them; their owner is then unknown, and they are
// served (dropping them would lose nearly every message).
TEST(AcceptMessage, ServesASenderThatClosedBeforeTheCheck) {
  const testing::ScopedTempHome home;
  auto endpoint = bind_endpoint("served", 500ms);
  ASSERT_TRUE(endpoint) << endpoint.error();
  {
    auto sender = platform::connect_with_timeout(address_of(endpoint->socket()), 2s);
    ASSERT_TRUE(sender) << sender.error();
    SocketStream stream(*sender, Clock::now());
    ASSERT_TRUE(write_frame(stream, "me", "hello"));
  }
  ASSERT_EQ(endpoint->wait_readable(5s), platform::WaitResult::ready);
  EXPECT_EQ(accept_message(*endpoint), "__REPLY_TO__:me\nhello\n");
}

// ---- Another user's sender

// The agent whose registered address the sender below delivers to.
constexpr std::string_view kAgent = "guarded";
constexpr std::string_view kIntruderBody = "sent by another user";

// Why this run cannot start a sender as another user, or nothing.
std::optional<std::string> no_other_user() {
#ifdef _WIN32
  return "a sender of another user needs a second account on the machine";
#else
  if (::geteuid() != 0) return "only root can run the sender as another user (nobody)";
  return std::nullopt;
#endif
}

// In the child: become nobody (uid and gid 65534, no supplementary groups).
bool become_nobody() {
#ifdef _WIN32
  return false;
#else
  constexpr uid_t kNobody = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
         ::geteuid() == kNobody;
#endif
}

std::optional<platform::SocketAddress> registered_address(std::string_view agent) {
  const auto address = lookup_address(agent, vellery_dir());
  if (!address) return std::nullopt;
  const auto colon = address->rfind(':');
  return platform::SocketAddress{address->substr(0, colon),
                                 static_cast<std::uint16_t>(std::stoul(address->substr(colon + 1))), false};
}

// Run by the tests below in a child process of their own, in the home
// they set up: look up kAgent's address, become nobody, send one frame, and
// keep the connection until the other side closes it, so that the sender
// is still there to be checked. Passes when the other side closed without
// answering.
TEST(PeerOwnerHelper, DISABLED_SendAsNobody) {
  const auto address = registered_address(kAgent);
  ASSERT_TRUE(address);
  ASSERT_TRUE(become_nobody());
  // A listener that refuses at once may reset the connection before the
  // connect has seen it established, or before the frame is written; that
  // is its right.
  const auto connection = platform::connect_with_timeout(*address, 5s);
  if (!connection) return;
  SocketStream stream(*connection, Clock::now());
  if (!write_frame(stream, "intruder", kIntruderBody)) return;
  ASSERT_EQ(platform::wait_readable(*connection, 20s), platform::WaitResult::ready);
  char byte = 0;
  const auto got = platform::receive_some(*connection, std::span(&byte, 1));
  EXPECT_TRUE(!got || *got == 0) << "the listener answered";
}

// Runs the helper on a thread of its own; its exit status arrives in `status`.
std::thread send_as_nobody(int& status) {
  return std::thread(
      [&status] { status = testing::run_test_child("PeerOwnerHelper.DISABLED_SendAsNobody"); });
}

TEST(PeerOwner, OfAConnectionFromAnotherUserIsOtherUser) {
  if (const auto reason = no_other_user()) GTEST_SKIP() << *reason;
  const testing::ScopedTempHome home;
  auto listener = platform::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(register_agent(kAgent, {"127.0.0.1", address_of(*listener).port}, vellery_dir()));
  int status = -1;
  std::thread sender = send_as_nobody(status);
  ASSERT_EQ(platform::wait_readable(*listener, 20s), platform::WaitResult::ready);
  auto accepted = platform::accept_connection(*listener);
  ASSERT_TRUE(accepted) << accepted.error();
  // The sender waits for this close, so its socket is still there for the check.
  EXPECT_EQ(platform::peer_owner(*accepted), PeerOwner::other_user);
  accepted->close();
  sender.join();
  EXPECT_EQ(status, 0);
}

// Asked about together, as a listener asks about every connection of an
// arrival, each connection still gets its own answer: more than go out in
// one request, our own peers, another user's among them where the test can
// run one, and one that has closed.
TEST(PeerOwners, AnswerForEachConnectionOfACrowd) {
  const testing::ScopedTempHome home;
  auto listener = platform::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(register_agent(kAgent, {"127.0.0.1", address_of(*listener).port}, vellery_dir()));
  constexpr std::size_t kCrowd = 70;
  constexpr std::size_t kClosed = 3;
  constexpr std::size_t kForeign = 66;
  const bool foreign = !no_other_user();
  std::vector<platform::Socket> clients;
  std::vector<platform::Socket> accepted;
  int status = -1;
  std::thread sender;
  for (std::size_t index = 0; index < kCrowd; ++index) {
    if (index == kForeign && foreign) {
      sender = send_as_nobody(status);
      ASSERT_EQ(platform::wait_readable(*listener, 20s), platform::WaitResult::ready);
      clients.emplace_back();
    } else {
      auto client = platform::connect_with_timeout(address_of(*listener), 2s);
      ASSERT_TRUE(client) << client.error();
      clients.push_back(std::move(*client));
    }
    auto connection = platform::accept_connection(*listener);
    ASSERT_TRUE(connection) << connection.error();
    accepted.push_back(std::move(*connection));
  }
  clients[kClosed].close();
  std::vector<PeerOwner> owners = platform::peer_owners(accepted);
  // The closed peer's side settles a moment after its close reaches us.
  for (const auto deadline = Clock::now() + 5s;
       owners[kClosed] != PeerOwner::unknown && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    owners = platform::peer_owners(accepted);
  }
  for (auto& connection : accepted) connection.close();
  if (sender.joinable()) sender.join();

  ASSERT_EQ(owners.size(), kCrowd);
  for (std::size_t index = 0; index < kCrowd; ++index) {
    SCOPED_TRACE(index);
    if (index == kClosed) {
      EXPECT_EQ(owners[index], PeerOwner::unknown);
    } else if (index == kForeign && foreign) {
      EXPECT_EQ(owners[index], PeerOwner::other_user);
      EXPECT_EQ(status, 0);
    } else {
      EXPECT_NE(owners[index], PeerOwner::other_user);
#ifndef _WIN32
      EXPECT_EQ(owners[index], PeerOwner::same_user);
#endif
    }
  }
}

// An agent that waits prints what arrives; a busy one spools it. Another
// user's frame must end up in neither place, and the listener must go on
// to take the next frame from its own user.
struct AgentCase {
  const char* name;
  bool busy;
};

void PrintTo(const AgentCase& c, std::ostream* out) { *out << c.name; }

class ListenerWithAnotherUsersSender : public ::testing::TestWithParam<AgentCase> {};

TEST_P(ListenerWithAnotherUsersSender, DropsItsFrameAndServesTheNext) {
  if (const auto reason = no_other_user()) GTEST_SKIP() << *reason;
  testing::ScopedTempHome home;
  ListenerOptions options;
  options.agent_id = std::string(kAgent);
  options.fresh_start = true;
  options.poll_interval_ms = 100;
  options.exit_on_delivery = true;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A busy agent gets its spool after the (shortened) timeout, so the
  // listener returns once the one message it kept is out.
  std::thread listener([&] { run_listener_with(options, ListenerSettings{.spool_timeout = 1s}); });
  const bool ready = testing::eventually([] { return is_idle_ready(kAgent); }, 10s);
  if (ready && GetParam().busy) clear_idle_ready(kAgent);

  int status = -1;
  if (ready) send_as_nobody(status).join();
  const auto spooled_meanwhile = list_pending(kAgent, vellery_dir());
  const auto delivered = deliver_message_with_outcome(kAgent, "friend", "from our own user");
  listener.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  (void)::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(ready);
  EXPECT_EQ(status, 0) << "the sender as nobody did not run through";
  ASSERT_TRUE(spooled_meanwhile) << spooled_meanwhile.error().display();
  EXPECT_TRUE(spooled_meanwhile->empty()) << "the other user's frame was spooled";
  EXPECT_EQ(delivered, DeliveryOutcome::delivered_live);
  EXPECT_EQ(out, "<EVENT type=\"msg\" from=\"friend\">from our own user</EVENT>\n");
}

INSTANTIATE_TEST_SUITE_P(States, ListenerWithAnotherUsersSender,
                         ::testing::Values(AgentCase{"waiting", false}, AgentCase{"busy", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vell
