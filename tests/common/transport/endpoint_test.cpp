/*
 * Tests the receiving side of message transport, first the loopback sockets and then the agent
 * endpoint built on them. An endpoint binds a listener, registers its address and pid in the
 * registry, takes one frame per connection, and leaves the registry by being deregistered, retired
 * or dropped. The tests mostly run on one thread: a client connects and writes while the
 * connection waits in the listener's queue, and the endpoint accepts afterwards. The later tests
 * follow the state that listeners of the same agent share, namely the registry row, the record
 * file and the registry's files on disk, and check that a departing endpoint does not disturb its
 * successor's.
 */
#include "common/transport/endpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/platform/process.hpp"
#include "common/platform/socket.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/transport/frame.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "support/temp_home.hpp"
#include "support/wine.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// On failure the test is marked as failed and gets a default address, so that the caller can run
// on.
platform::SocketAddress address_of(const platform::Socket& listener) {
  auto address = platform::local_address(listener);
  EXPECT_TRUE(address) << address.error();
  return address ? *address : platform::SocketAddress{};
}

// Returns before anyone accepts, because the system queues the connection on the listener. That is
// what lets a test connect first and accept later on the same thread.
platform::Socket connect_to(const platform::Socket& listener) {
  auto connection = platform::connect_with_timeout(address_of(listener), 2s);
  EXPECT_TRUE(connection) << connection.error();
  return connection ? std::move(*connection) : platform::Socket();
}

// Sends bytes as they are, without the frame writer, so that tests can produce broken frames. One
// send may take only part of the data, hence the loop that drops what has gone out.
void send_raw(const platform::Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = platform::send_some(socket, bytes);
    ASSERT_TRUE(sent) << sent.error();
    bytes.remove_prefix(*sent);
  }
}

// The four bytes of a frame's length, highest byte first: 10 gives 00 00 00 0A, and 258 gives 00
// 00 01 02.
std::string length_field(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
          static_cast<char>(n & 0xFF)};
}

// ---- The socket layer underneath the endpoint.

TEST(LoopbackSocket, ListensOnLoopbackOnAPortTheSystemChose) {
  // Both listeners are open at the same time, so the system cannot hand out the same port twice.
  auto first = platform::listen_loopback();
  auto second = platform::listen_loopback();
  ASSERT_TRUE(first && second);
  const auto a = address_of(*first);
  const auto b = address_of(*second);
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_FALSE(a.ipv6);
  EXPECT_NE(a.port, 0);
  EXPECT_NE(a.port, b.port);
}

TEST(LoopbackSocket, NoSocketIsInheritedByChildren) {
  auto listener = platform::listen_loopback();
  ASSERT_TRUE(listener);
  const platform::Socket client = connect_to(*listener);
  auto accepted = platform::accept_connection(*listener);
  ASSERT_TRUE(accepted) << accepted.error();
  // as_const gives all three pointers the same type; the braced list could not be deduced from a
  // mix of const and non-const pointers. The three sockets cover listening, connecting and
  // accepting.
  for (const platform::Socket* socket : {&std::as_const(*listener), &client, &std::as_const(*accepted)}) {
    const auto inherits = platform::inheritable(*socket);
    ASSERT_TRUE(inherits) << inherits.error();
    EXPECT_FALSE(*inherits);
  }
}

TEST(LoopbackSocket, OwnershipClosesEachSocketOnce) {
  // The later checks are relative to this count, so sockets that were already open do not matter.
  const long before = platform::open_socket_count();
  {
    auto listener = platform::listen_loopback();
    ASSERT_TRUE(listener);
    EXPECT_EQ(platform::open_socket_count(), before + 1);
    platform::Socket moved = std::move(*listener);
    EXPECT_FALSE(listener->is_open());
    EXPECT_EQ(platform::open_socket_count(), before + 1);
    // The port has to be read before the assignment below closes the socket.
    const auto port = address_of(moved).port;
    moved = platform::Socket();
    EXPECT_EQ(platform::open_socket_count(), before);
    // The refused connection shows that the system's socket is gone, and not merely that the
    // counter went down.
    EXPECT_FALSE(platform::connect_with_timeout({"127.0.0.1", port, false}, 2s)) << "closed when replaced";
  }
  EXPECT_EQ(platform::open_socket_count(), before);
}

// The inner scope closes the listener, which leaves a port number that was valid a moment ago.
TEST(LoopbackSocket, ConnectToAClosedPortFails) {
  std::uint16_t port = 0;
  {
    auto listener = platform::listen_loopback();
    ASSERT_TRUE(listener);
    port = address_of(*listener).port;
  }
  const auto started = Clock::now();
  const auto connection = platform::connect_with_timeout({"127.0.0.1", port, false}, 2s);
  ASSERT_FALSE(connection);
  EXPECT_FALSE(connection.error().empty());
  // Leaves a second above the connect timeout, so both a prompt refusal and a connect that runs
  // into its timeout pass.
  EXPECT_LT(Clock::now() - started, 3s);
}

TEST(LoopbackSocket, WaitReportsPendingConnectionsDataAndEndOfStream) {
  auto listener = platform::listen_loopback();
  ASSERT_TRUE(listener);
  const auto started = Clock::now();
  EXPECT_EQ(platform::wait_readable(*listener, 150ms), platform::WaitResult::timeout);
  // Ten milliseconds less than the wait, as room for coarse timers.
  EXPECT_GE(Clock::now() - started, 140ms);

  platform::Socket client = connect_to(*listener);
  EXPECT_EQ(platform::wait_readable(*listener, 2s), platform::WaitResult::ready);
  auto accepted = platform::accept_connection(*listener);
  ASSERT_TRUE(accepted) << accepted.error();
  // A connection that has been accepted but has carried no data yet is not readable.
  EXPECT_EQ(platform::wait_readable(*accepted, 50ms), platform::WaitResult::timeout);

  send_raw(client, "ping");
  EXPECT_EQ(platform::wait_readable(*accepted, 2s), platform::WaitResult::ready);
  char buffer[16];
  const auto got = platform::receive_some(*accepted, buffer);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string_view(buffer, *got), "ping");

  client.close();
  // The end of the stream counts as readable too. The receive that follows then returns 0 bytes,
  // which is a value and not an error.
  EXPECT_EQ(platform::wait_readable(*accepted, 2s), platform::WaitResult::ready);
  EXPECT_EQ(platform::receive_some(*accepted, buffer), 0u);
}

// However many sockets a wait is on, it marks exactly those that are ready.
TEST(LoopbackSocket, WaitOnSeveralMarksEachReadySocketAlone) {
  // With a single listener the first and the last are the same one, and both connections queue on
  // it.
  for (const std::size_t count : {1u, 8u, 9u, 20u}) {
    std::vector<platform::Socket> listeners;
    for (std::size_t i = 0; i < count; ++i) {
      auto listener = platform::listen_loopback();
      ASSERT_TRUE(listener);
      listeners.push_back(std::move(*listener));
    }
    std::vector<platform::ReadableQuery> queries;
    // The queries keep pointers to the elements of the vector, so all listeners must be in it by
    // now: a later push_back could move them.
    for (const auto& listener : listeners) queries.push_back({.socket = &listener});
    EXPECT_EQ(platform::wait_any_readable(queries, 20ms), platform::WaitResult::timeout) << count;
    const std::size_t first = 0;
    const std::size_t last = count - 1;
    const platform::Socket a = connect_to(listeners[first]);
    const platform::Socket b = connect_to(listeners[last]);
    // This wait may return as soon as one of the two connections shows, so the flags are not
    // checked yet.
    ASSERT_EQ(platform::wait_any_readable(queries, 2s), platform::WaitResult::ready) << count;
    // Both connections are pending by now: a second wait sees them together.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(platform::wait_any_readable(queries, 2s), platform::WaitResult::ready) << count;
    for (std::size_t i = 0; i < count; ++i) {
      // Sockets without a connection must be marked as not ready as well, which is why every flag
      // is compared and not just the two expected ones.
      EXPECT_EQ(queries[i].ready, i == first || i == last) << "socket " << i << " of " << count;
    }
  }
}

// On POSIX systems, writing to a connection that the peer has closed raises SIGPIPE, which ends
// the process by default; here it has to come back as an error instead.
TEST(LoopbackSocket, SendingToAClosedPeerFailsWithoutEndingTheProcess) {
  auto listener = platform::listen_loopback();
  ASSERT_TRUE(listener);
  const platform::Socket client = connect_to(*listener);
  {
    auto accepted = platform::accept_connection(*listener);
    ASSERT_TRUE(accepted);
  }
  const std::string chunk(64 * 1024, 'x');
  // Starts as a success of 0 bytes so that the loop is entered: an expected tests true whenever it
  // holds a value, even 0.
  std::expected<std::size_t, std::string> sent = 0;
  // The first sends can still succeed, since they only fill buffers before the peer's reset
  // arrives. The loop allows 100 tries with a pause of 10 ms after each, so at least a second.
  for (int attempt = 0; attempt < 100 && sent; ++attempt) {
    sent = platform::send_some(client, chunk);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(sent) << "the peer's reset never surfaced";
}

// A connection the listener accepted and closed without a word ends in a
// reset, from the moment it is accepted: a listener that dies before it
// takes the frame must never look like one that took it.
TEST(LoopbackSocket, AnAcceptedConnectionClosedWithoutAWordIsReset) {
  if (testing::under_wine()) GTEST_SKIP() << testing::kNoResetUnderWine;
  auto listener = platform::listen_loopback();
  ASSERT_TRUE(listener);
  const platform::Socket client = connect_to(*listener);
  {
    auto accepted = platform::accept_connection(*listener);
    ASSERT_TRUE(accepted) << accepted.error();
  }
  // A reset wakes the wait just as data or an orderly end would; only the receive below tells them
  // apart.
  ASSERT_EQ(platform::wait_readable(client, 2s), platform::WaitResult::ready);
  char buffer[16];
  const auto got = platform::receive_some(client, buffer);
  // A value of 0 here would be an orderly end, which a sender could take for a delivery.
  EXPECT_FALSE(got) << "ended in order, " << (got ? *got : 0) << " bytes";
}

// ---- The endpoint.

class Endpoint : public ::testing::Test {
 protected:
  // Comes before the path below, because vellery_dir() must run with the scratch home in place.
  testing::ScopedTempHome home;
  fs::path vellery = vellery_dir();

  // A listener record as start-up writes it, with a numeric pid.
  static constexpr std::string_view kRecord =
      R"({"vell_id":"bob","started":"2024-01-01 00:00:00 PT","mode":"msg","pid":4242,"session_id":"s","state":"listener"})";

  // Writes the record in its start-up form. Tests compare the file with kRecord afterwards to see
  // whether anything has changed it.
  void write_record() { testing::write_text(info_json_path(agent_dir("bob")), std::string(kRecord)); }
  std::string record() { return testing::read_text(info_json_path(agent_dir("bob"))); }

  // The ASSERT macros need a function that returns void, so a failed bind is reported by an
  // exception here.
  AgentEndpoint bind(std::string_view agent = "bob") {
    auto endpoint = bind_endpoint(agent, 500ms);
    // Every test here needs the endpoint; the exception fails the test.
    if (!endpoint) throw std::runtime_error(endpoint.error());
    return std::move(*endpoint);
  }
};

// The row holds the port that the system chose, so the expected text is built from the socket's
// own address.
TEST_F(Endpoint, BindRegistersItsLoopbackAddressAndProcess) {
  const AgentEndpoint endpoint = bind();
  const auto local = address_of(endpoint.socket());
  EXPECT_EQ(lookup_address("bob", vellery), "127.0.0.1:" + std::to_string(local.port));
  EXPECT_EQ(lookup_pid("bob", vellery), platform::current_pid());
  EXPECT_EQ(endpoint.agent_id(), "bob");
  EXPECT_EQ(endpoint.vellery_dir(), vellery);
  EXPECT_EQ(endpoint.info_path(), info_json_path(agent_dir("bob")));
  EXPECT_FALSE(endpoint.deregistered());
}

// An interval as configured and the whole milliseconds that the endpoint must make of it.
struct IntervalCase {
  std::chrono::nanoseconds interval;
  std::uint32_t ms;
};

void PrintTo(const IntervalCase& c, std::ostream* out) { *out << c.interval.count() << "ns"; }

class EndpointPollInterval : public Endpoint, public ::testing::WithParamInterface<IntervalCase> {};

// Fractions are cut off and not rounded: 2000999999 ns is 2000.999999 ms and gives 2000, and
// 999999 ns gives 0. What does not fit into 32 bits stops at 4294967295.
TEST_P(EndpointPollInterval, IsWholeMillisecondsLimitedTo32Bits) {
  auto endpoint = bind_endpoint("bob", GetParam().interval);
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(endpoint->poll_interval_ms(), GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(Intervals, EndpointPollInterval,
                         ::testing::Values(IntervalCase{500ms, 500}, IntervalCase{1500ms, 1500},
                                           IntervalCase{0ns, 0}, IntervalCase{999'999ns, 0},
                                           IntervalCase{2'000'999'999ns, 2000},
                                           // 4294968 s is 4294968000 ms, past 2^32: a
                                           // wrapped 704 (or 0) would shorten every wait.
                                           IntervalCase{4'294'968s, 4'294'967'295u},
                                           IntervalCase{std::chrono::nanoseconds::max(), 4'294'967'295u}));

// A bound endpoint keeps its registry connection open. It must not hold a
// read of the file while it waits: other listeners come and go meanwhile,
// and every commit that finds the log long checkpoints it and truncates it,
// which a reader held anywhere would prevent, the log growing for as long
// as the listener runs.
TEST_F(Endpoint, OthersRegisterAndLeaveWhileABoundEndpointWaitsAndTheLogStaysShort) {
  const AgentEndpoint endpoint = bind();
  const auto own = lookup_address("bob", vellery);
  ASSERT_TRUE(own);
  fs::path log = registry_path(vellery);
  // += appends to the file name itself, where / would add another path component.
  log += "-wal";
  std::error_code ignored;
  std::uintmax_t longest = 0;
  bool truncated = false;
  // Every round commits at least one registration, and the port differs from round to round, so
  // the rows really change even though only five names are in use. That is enough commits to bring
  // the log to the checkpoint threshold.
  for (int round = 0; round < sqlite::kWalCheckpointFrames; ++round) {
    const std::string other = "peer-" + std::to_string(round % 5);
    const platform::SocketAddress address{.host = "127.0.0.1",
                                          .port = static_cast<std::uint16_t>(20000 + round)};
    ASSERT_TRUE(register_agent(other, address, vellery));
    ASSERT_EQ(lookup_address(other, vellery), "127.0.0.1:" + std::to_string(address.port));
    // Rounds 2, 5, 8 and so on also remove their row, so that leaving is exercised along with
    // registering.
    if (round % 3 == 2) {
      ASSERT_TRUE(unregister_agent(other, vellery));
      ASSERT_EQ(lookup_address(other, vellery), std::nullopt);
    }
    const std::uintmax_t size = fs::file_size(log, ignored);
    // file_size returns the largest possible number on failure, so the error has to be looked at
    // before the size may count.
    longest = std::max(longest, ignored ? 0 : size);
    truncated = truncated || (!ignored && size == 0);
  }
  EXPECT_TRUE(truncated) << "the log was never truncated; longest " << longest << " bytes";
  // Allows eight frames beyond the threshold, each counted as 4096 bytes.
  EXPECT_LT(longest, std::uintmax_t{4096} * (sqlite::kWalCheckpointFrames + 8));
  EXPECT_EQ(lookup_address("bob", vellery), own) << "the endpoint's own row";
}

TEST_F(Endpoint, UnwritableRegistryFailsTheBindAndLeavesNoSocketOpen) {
  // A directory in the place of the registry file makes the store fail to open it.
  fs::create_directories(vellery / ".registry");
  // Registering directly first yields the store's own error, from which the expected text of the
  // bind error is built.
  const auto store_error = register_agent("bob", {"127.0.0.1", 1}, vellery);
  ASSERT_FALSE(store_error);
  const long sockets_before = platform::open_socket_count();

  const auto endpoint = bind_endpoint("bob", 500ms);
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error(), "Failed to register address: " + store_error.error().display());
  // The port must be known before it can be registered, so the listener is already open when
  // registration fails and has to be closed again.
  EXPECT_EQ(platform::open_socket_count(), sockets_before);
}

TEST_F(Endpoint, AcceptReturnsTheOneFrameTheSenderWrote) {
  const AgentEndpoint endpoint = bind();
  {
    const platform::Socket sender = connect_to(endpoint.socket());
    // The deadline is the present moment, which leaves no time for reading; this stream only
    // writes, and that is expected to succeed.
    SocketStream stream(sender, Clock::now());
    ASSERT_TRUE(write_frame(stream, "alpha", "hi"));
    ASSERT_TRUE(write_frame(stream, "alpha", "a second frame is never read"));
  }
  ASSERT_EQ(endpoint.wait_readable(2s), platform::WaitResult::ready);
  EXPECT_EQ(accept_message(endpoint), "__REPLY_TO__:alpha\nhi\n");
  // The second frame goes away with its connection and does not count as another message waiting.
  EXPECT_EQ(endpoint.wait_readable(100ms), platform::WaitResult::timeout);
}

// Bytes that do not make up one whole frame. They are kept in a std::string because some contain
// zero bytes, at which a C string would end.
struct RefusedCase {
  const char* name;
  std::string bytes;
};

class EndpointRefuses : public Endpoint, public ::testing::WithParamInterface<RefusedCase> {};

// The sender has closed before the accept, so the reader meets the end of the stream and need not
// wait for its deadline. A valid frame afterwards shows that the bad one did not harm the
// listener.
TEST_P(EndpointRefuses, WhatIsNotOneWholeFrameAndKeepsListening) {
  const AgentEndpoint endpoint = bind();
  {
    const platform::Socket sender = connect_to(endpoint.socket());
    send_raw(sender, GetParam().bytes);
  }
  EXPECT_EQ(accept_message(endpoint), std::nullopt);

  const platform::Socket next = connect_to(endpoint.socket());
  SocketStream stream(next, Clock::now());
  ASSERT_TRUE(write_frame(stream, "", "next"));
  EXPECT_EQ(accept_message(endpoint), "next\n");
}

// In truncated_text the length says 5 but two bytes follow. Its literal is split because "\x05ab"
// would be read as one long hex escape. In not_utf8 the length is right, but C3 opens a two-byte
// sequence that 28 cannot continue.
INSTANTIATE_TEST_SUITE_P(Payloads, EndpointRefuses,
                         ::testing::Values(RefusedCase{"closed_without_writing", ""},
                                           RefusedCase{"half_length", "\x00\x00"s},
                                           RefusedCase{"truncated_text",
                                                       "\x00\x00\x00\x05"
                                                       "ab"s},
                                           RefusedCase{"too_large", length_field(kMaxFrameBytes + 1) + "abc"},
                                           RefusedCase{"not_utf8", "\x00\x00\x00\x02\xC3\x28"s}),
                         [](const auto& info) { return std::string(info.param.name); });

// Shares the case type with EndpointRefuses, but here the sender does not close, so only the
// deadline can end the read.
class EndpointStalledPeer : public Endpoint, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(EndpointStalledPeer, IsCutOffAtTheReadDeadline) {
  const AgentEndpoint endpoint = bind();
  const platform::Socket sender = connect_to(endpoint.socket());
  send_raw(sender, GetParam().bytes);
  // The sender stays connected and silent for the whole read.
  const auto started = Clock::now();
  EXPECT_EQ(accept_message(endpoint), std::nullopt);
  const auto took = Clock::now() - started;
  // The lower bound shows that the endpoint really waited for the missing bytes, with 50 ms of
  // room for timers; the upper one shows that it did not wait on.
  EXPECT_GE(took, kFrameReadDeadline - 50ms);
  EXPECT_LT(took, kFrameReadDeadline + 1s);
}

// The peer stalls at three points: before the length, within it, and within the text, where 10
// bytes are announced and 3 are sent.
INSTANTIATE_TEST_SUITE_P(Payloads, EndpointStalledPeer,
                         ::testing::Values(RefusedCase{"silent", ""}, RefusedCase{"half_length", "\x00\x00"s},
                                           RefusedCase{"part_of_text", length_field(10) + "abc"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Endpoint, LargestFrameIsReadInFull) {
  const AgentEndpoint endpoint = bind();
  const std::string body(kMaxFrameBytes - 1, 'z');  // the writer adds one line feed
  const platform::Socket sender = connect_to(endpoint.socket());
  // The writer needs a thread of its own: a frame of this size may not fit into the socket
  // buffers, and the write would then block until the other side reads.
  std::thread writer([&] {
    SocketStream stream(sender, Clock::now());
    EXPECT_TRUE(write_frame(stream, "", body));
  });
  const auto text = accept_message(endpoint);
  // Joined before the assertion, because an ASSERT that returns while the thread is still joinable
  // would end the program.
  writer.join();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kMaxFrameBytes);
  // Compared inside EXPECT_TRUE so that a failure does not print both texts in full.
  EXPECT_TRUE(*text == body + "\n");
}

// ---- Deregistration, retirement and closing.

TEST_F(Endpoint, DroppingARegisteredEndpointRemovesTheRowAndMarksTheRecordBusy) {
  // The record has to exist before the endpoint is dropped, since the drop changes its pid from
  // the number 4242 to the text "BUSY".
  write_record();
  const long sockets_before = platform::open_socket_count();
  platform::SocketAddress address;
  {
    const AgentEndpoint endpoint = bind();
    address = address_of(endpoint.socket());
    ASSERT_TRUE(lookup_address("bob", vellery));
  }
  EXPECT_EQ(lookup_address("bob", vellery), std::nullopt);
  EXPECT_NE(record().find(R"("pid":"BUSY")"), std::string::npos) << record();
  EXPECT_EQ(record().find("4242"), std::string::npos) << record();
  EXPECT_EQ(platform::open_socket_count(), sockets_before);
  EXPECT_FALSE(platform::connect_with_timeout(address, 2s)) << "the socket is closed";
}

// Deregistering removes the row and leaves the record alone, unlike retiring or dropping. The
// socket stays open, so a sender that looked up the address earlier still gets through.
TEST_F(Endpoint, DeregisteredEndpointKeepsListeningAndItsDropTouchesNothing) {
  write_record();
  {
    AgentEndpoint endpoint = bind();
    deregister_endpoint(endpoint);
    EXPECT_TRUE(endpoint.deregistered());
    EXPECT_EQ(lookup_address("bob", vellery), std::nullopt);
    EXPECT_EQ(record(), kRecord);

    const platform::Socket sender = connect_to(endpoint.socket());
    SocketStream stream(sender, Clock::now());
    ASSERT_TRUE(write_frame(stream, "", "still here"));
    EXPECT_EQ(accept_message(endpoint), "still here\n");

    // A successor listener registers the same agent before this one is dropped.
    ASSERT_TRUE(register_agent("bob", {"127.0.0.1", 4242}, vellery));
  }
  // The drop must not remove a row by the agent's name alone, as the row now belongs to the
  // successor.
  EXPECT_EQ(lookup_address("bob", vellery), "127.0.0.1:4242");
  EXPECT_EQ(record(), kRecord);
}

// Retiring does at once what a drop would do to the row and the record, and leaves nothing for the
// later drop.
TEST_F(Endpoint, RetiredEndpointMarksTheRecordOnceAndItsDropTouchesNothing) {
  write_record();
  {
    AgentEndpoint endpoint = bind();
    retire_endpoint(endpoint);
    EXPECT_TRUE(endpoint.deregistered());
    EXPECT_EQ(lookup_address("bob", vellery), std::nullopt);
    EXPECT_NE(record().find(R"("pid":"BUSY")"), std::string::npos) << record();

    // Restores the record and the row as a successor would leave them, so a second clean-up by the
    // drop would show in either.
    write_record();
    ASSERT_TRUE(register_agent("bob", {"127.0.0.1", 4242}, vellery));
  }
  EXPECT_EQ(lookup_address("bob", vellery), "127.0.0.1:4242");
  EXPECT_EQ(record(), kRecord);
}

// However a listener leaves the registry (stopping, handing off, ending in
// exit-on-delivery mode, or dropping its endpoint), it lets go of the file
// as well: where open files pin their names, the registry can then be
// renamed and deleted, and a listener started afterwards registers again.
enum class Leaving { deregister, retire, drop };

class EndpointLeaving : public Endpoint, public ::testing::WithParamInterface<Leaving> {};

TEST_P(EndpointLeaving, FreesTheRegistryFileForOthers) {
  // Held in an optional so that the drop case can destroy the endpoint in the middle of the test,
  // while the other two keep it alive.
  std::optional<AgentEndpoint> endpoint(bind());
  switch (GetParam()) {
    case Leaving::deregister: deregister_endpoint(*endpoint); break;
    case Leaving::retire: retire_endpoint(*endpoint); break;
    case Leaving::drop: endpoint.reset(); break;
  }
  ASSERT_EQ(lookup_address("bob", vellery), std::nullopt);
  const fs::path registry = registry_path(vellery);
  fs::path moved = registry;
  moved += ".moved";
  std::error_code error;
  fs::rename(registry, moved, error);
  EXPECT_FALSE(error) << "rename: " << error.message();
  fs::rename(moved, registry, error);
  // Ends the test here on failure, because the successor below needs the registry under its own
  // name.
  ASSERT_FALSE(error) << "rename back: " << error.message();

  // A successor binds and registers while the first endpoint may still be
  // open (deregistered, its socket still queueing).
  {
    const AgentEndpoint successor = bind();
    EXPECT_EQ(lookup_address("bob", vellery),
              "127.0.0.1:" + std::to_string(address_of(successor.socket()).port));
  }
  EXPECT_EQ(lookup_address("bob", vellery), std::nullopt);
  // Ends the first endpoint if it is still there; after the drop case the optional is already
  // empty and this does nothing.
  endpoint.reset();
  // The two companion files may be gone already: remove does not set an error for a file that does
  // not exist, only for one that it cannot delete.
  for (const fs::path& file : {registry, write_ahead_log_path(registry), shared_memory_path(registry)}) {
    fs::remove(file, error);
    EXPECT_FALSE(error) << file.string() << ": " << error.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, EndpointLeaving,
                         ::testing::Values(Leaving::deregister, Leaving::retire, Leaving::drop),
                         [](const auto& info) {
                           switch (info.param) {
                             case Leaving::deregister: return std::string("Deregistered");
                             case Leaving::retire: return std::string("Retired");
                             case Leaving::drop: return std::string("Dropped");
                           }
                           return std::string();
                         });

// Moving hands over the duty to unregister together with the socket, so destroying the moved-from
// endpoint must leave the row in place.
TEST_F(Endpoint, OnlyTheOwnerOfAMovedEndpointUnregisters) {
  std::optional<AgentEndpoint> original(bind());
  AgentEndpoint owner = std::move(*original);
  original.reset();
  EXPECT_TRUE(lookup_address("bob", vellery)) << "the moved-from endpoint removed the row";
  EXPECT_EQ(owner.agent_id(), "bob");

  // Assigning over an endpoint closes the one it held.
  owner = bind("carol");
  EXPECT_EQ(lookup_address("bob", vellery), std::nullopt);
  EXPECT_TRUE(lookup_address("carol", vellery));
}

}  // namespace
}  // namespace vell
