// Peers that connect to a listener and then misbehave: they send nothing,
// or part of a frame, or announce a frame of 4 GiB. Each may hold the
// listener for at most the per-connection read bound; then it is cut off
// and the listener serves the next sender.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "common/platform/socket.hpp"
#include "common/transport/delivery.hpp"
#include "common/transport/endpoint.hpp"
#include "stress/stress_support.hpp"

namespace vell::stress {
namespace {

using testing::ChildStream;
using testing::ListenerProcess;

const std::string kAgent = "agent";

struct PeerCase {
  std::string name;
  std::string bytes;  // what each peer writes before it falls silent
  int peers = 1;
  bool stalls = true;  // whether the listener has to wait for the read bound
  // When set, the bytes go one at a time with this pause, so that the peer
  // never stays silent for long.
  std::chrono::milliseconds byte_every{0};
};
void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class HostilePeer : public ::testing::TestWithParam<PeerCase> {};

// True once the listener has closed the peer's connection: the peer reads
// the end of the stream, or a reset.
bool closed_by_listener(const platform::Socket& peer, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::array<char, 4096> buffer{};
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (platform::wait_readable(peer, left) != platform::WaitResult::ready) continue;
    const auto read = platform::receive_some(peer, buffer);
    if (!read || *read == 0) return true;
  }
  return false;
}

TEST_P(HostilePeer, IsCutOffWithinTheReadBoundAndTheNextSenderIsServed) {
  const LoadLevel& load = load_level();
  const PeerCase& c = GetParam();
  StressHome home;
  auto listener = home.start_waiting(kAgent);
  ASSERT_TRUE(listener) << listener.error();

  const auto address = testing::registered_address(kAgent, home.vellery());
  ASSERT_TRUE(address) << address.error();
  const platform::SocketAddress endpoint = *address;
  std::vector<platform::Socket> peers;
  for (int i = 0; i < c.peers; ++i) {
    auto peer = platform::connect_with_timeout(endpoint, kConnectTimeout);
    ASSERT_TRUE(peer) << peer.error();
    peers.push_back(std::move(*peer));
  }
  // A peer refused early may see its own write fail; that is the listener's right.
  std::vector<std::jthread> tricklers;
  for (const auto& peer : peers) {
    if (c.byte_every == 0ms) {
      for (std::string_view rest = c.bytes; !rest.empty();) {
        const auto sent = platform::send_some(peer, rest);
        if (!sent) break;
        rest.remove_prefix(*sent);
      }
      continue;
    }
    tricklers.emplace_back([&peer, &c](std::stop_token stop) {
      for (std::size_t at = 0; at < c.bytes.size() && !stop.stop_requested(); ++at) {
        if (!platform::send_some(peer, std::string_view(c.bytes).substr(at, 1))) return;
        std::this_thread::sleep_for(c.byte_every);
      }
    });
  }

  // Read beside the peers, not behind them: served while they still stall.
  const auto sent = Clock::now();
  EXPECT_EQ(deliver_message_with_outcome(kAgent, "good", "served"), DeliveryOutcome::delivered_live);
  const auto bound = load.slack;
  EXPECT_TRUE(listener->wait_for(ChildStream::output, ">served</EVENT>", bound + load.slack))
      << listener->text(ChildStream::output);
  const auto served = Clock::now() - sent;
  EXPECT_LT(served, bound);

  int cut_off = 0;
  for (const auto& peer : peers) cut_off += closed_by_listener(peer, kFrameReadDeadline + load.slack) ? 1 : 0;
  EXPECT_EQ(cut_off, c.peers) << "peers still connected after the next sender was served";
  EXPECT_EQ(event_bodies(listener->text(ChildStream::output)), std::vector<std::string>{"served"});
  EXPECT_EQ(listener->wait_for_exit(0ms), std::nullopt) << listener->text(ChildStream::error);

  Figures("hostile_peer_" + c.name)
      .add("peers", c.peers)
      .add("cut_off", cut_off)
      .add_seconds("next_sender_served_in", served)
      .report();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeer,
    ::testing::Values(PeerCase{"silent", "", 1, true},
                      PeerCase{"half_a_length", std::string("\0\0", 2), 1, true},
                      PeerCase{"part_of_a_frame", testing::frame_bytes("0123456789").substr(0, 9), 1, true},
                      PeerCase{"four_gib_length", "\xff\xff\xff\xff" + std::string(16 * 1024, 'x'), 1, false},
                      PeerCase{"three_silent", "", 3, true},
                      PeerCase{"trickling", testing::frame_bytes("one byte at a time, never quite silent"), 1,
                               true, 200ms}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vell::stress
