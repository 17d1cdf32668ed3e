#include "common/transport/arrivals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "common/platform/peer_owner.hpp"
#include "common/text/utf8.hpp"
#include "common/transport/frame.hpp"

namespace vell {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kHeaderBytes = 4;
// After a failed accept (no descriptor left, say) the listening socket
// stays readable; it is left out of the wait this long so as not to spin.
constexpr milliseconds kAcceptPause{50};
constexpr std::chrono::seconds kRefusalLineEvery{1};

std::uint32_t frame_length(std::string_view header) {
  std::uint32_t length = 0;
  for (const char byte : header.substr(0, kHeaderBytes))
    length = (length << 8) | static_cast<unsigned char>(byte);
  return length;
}

std::string address_text(const platform::Socket& connection) {
  const auto peer = platform::remote_address(connection);
  if (!peer) return "an unknown address";
  return peer->text();
}

// Whether the peer has ended the connection without sending a byte.
bool ended_empty(const platform::Socket& connection) {
  char byte = 0;
  const auto got = platform::receive_available(connection, std::span<char>(&byte, 1), true);
  return got && *got && **got == 0;
}

}  // namespace

bool ArrivedFrame::sender_waiting() const {
  return connection_.is_open() && !platform::connection_reset(connection_);
}

void ArrivedFrame::confirm() {
  if (!connection_.is_open()) return;
  // A close with bytes left unread would reset.
  std::array<char, 16384> discard;  // not zeroed: only written to
  for (std::size_t left = bytes_held_; left > 0;) {
    const auto got = platform::receive_available(
        connection_, std::span<char>(discard.data(), std::min(left, discard.size())));
    if (!got || !*got || **got == 0) break;
    left -= std::min(left, **got);
  }
  // Should the linger time stay, the close resets: the sender keeps the
  // message, which is the safe side.
  (void)platform::set_reset_on_close(connection_, false);
  connection_.close();
}

platform::WaitResult Arrivals::wait(const AgentEndpoint& endpoint, milliseconds timeout) {
  const auto now = Clock::now();
  if (accept_paused_until_ && now >= *accept_paused_until_) accept_paused_until_.reset();
  std::vector<platform::ReadableQuery>& queries = queries_;
  queries.clear();
  if (held_.size() < kMaxHeldConnections && !accept_paused_until_) {
    queries.push_back({.socket = &endpoint.socket()});
  }
  auto until = now + timeout;
  if (accept_paused_until_) until = std::min(until, *accept_paused_until_);
  for (const auto& connection : held_) {
    queries.push_back({.socket = &connection.socket});
    until = std::min(until, connection.deadline);
  }
  const auto left = std::max(std::chrono::ceil<milliseconds>(until - now), milliseconds::zero());
  if (queries.empty()) {
    // Nothing to wait on until the pause ends.
    std::this_thread::sleep_for(left);
    return platform::WaitResult::timeout;
  }
  const auto result = platform::wait_any_readable(queries, left);
  // A bound that passed is news too: collect resets that connection.
  if (result == platform::WaitResult::timeout && until < now + timeout) return platform::WaitResult::ready;
  return result;
}

Collected Arrivals::collect(const AgentEndpoint& endpoint) {
  Collected collected;
  accept_all(endpoint, collected);
  const auto now = Clock::now();
  for (auto it = held_.begin(); it != held_.end();) {
    const Progress progress = read_more(*it);
    if (progress == Progress::complete) {
      std::string text = it->bytes.substr(kHeaderBytes);
      if (valid_utf8(text))
        collected.frames.emplace_back(std::move(it->socket), std::move(text), it->bytes_held);
      it = held_.erase(it);
    } else if (progress == Progress::failed || now >= it->deadline) {
      platform::reset_connection(it->socket);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return collected;
}

// The peers of every connection accepted in one arrival are checked with
// one question to the system.
void Arrivals::accept_all(const AgentEndpoint& endpoint, Collected& collected) {
  if (accept_paused_until_) return;
  std::vector<platform::Socket> accepted;
  while (held_.size() + accepted.size() < kMaxHeldConnections) {
    auto next = platform::accept_pending(endpoint.socket());
    if (!next) {
      accept_paused_until_ = Clock::now() + kAcceptPause;
      break;
    }
    if (!*next) break;
    // Until its frame is taken, the connection ends with a reset however it
    // ends, also when the process dies: before any byte has arrived the
    // system would otherwise close it in order.
    if (!platform::set_reset_on_close(**next, true)) {
      platform::reset_connection(**next);
      continue;
    }
    accepted.push_back(std::move(**next));
  }
  if (accepted.empty()) return;
  const std::vector<platform::PeerOwner> owners = platform::peer_owners(accepted);
  const auto deadline = Clock::now() + kFrameReadDeadline;
  for (std::size_t index = 0; index < accepted.size(); ++index) {
    if (!admit(accepted[index], owners[index], collected)) continue;
    Connection connection;
    connection.socket = std::move(accepted[index]);
    connection.deadline = deadline;
    held_.push_back(std::move(connection));
  }
}

// Every sender of ours waits on its connection until it is answered, so a
// peer whose owner cannot be named has closed early or is not one of ours.
bool Arrivals::admit(platform::Socket& connection, platform::PeerOwner owner, Collected& collected) {
  switch (owner) {
    case platform::PeerOwner::same_user: return true;
    case platform::PeerOwner::unknown:
      if (accept_unverified_) return true;
      // One that ended without a byte (a wake-up call) brings nothing.
      if (!ended_empty(connection)) note_refusal(connection, "its owner cannot be determined", collected);
      break;
    case platform::PeerOwner::other_user:
      note_refusal(connection, "it belongs to another user", collected);
      break;
  }
  platform::reset_connection(connection);
  return false;
}

void Arrivals::note_refusal(const platform::Socket& connection, std::string_view reason,
                            Collected& collected) {
  const auto now = Clock::now();
  if (last_refusal_line_ && now - *last_refusal_line_ < kRefusalLineEvery) {
    ++refusals_unreported_;
    return;
  }
  std::string more;
  if (refusals_unreported_ > 0) more = fmt::format(" ({} more refused before it)", refusals_unreported_);
  collected.refusal_lines.push_back(
      fmt::format("Refused a connection from {}: {}{}", address_text(connection), reason, more));
  last_refusal_line_ = now;
  refusals_unreported_ = 0;
}

// Reads what is there, leaving the frame's last byte in the system's
// buffer: once that byte can be peeked the frame is complete. (An empty
// frame has no byte to leave; it is complete with its header.) A frame
// that is there whole at the first look is only peeked at, all of it left
// in the buffer, which saves the reads of its parts.
Arrivals::Progress Arrivals::read_more(Connection& connection) {
  std::array<char, 65536> chunk;  // not zeroed: only what was received is read
  if (connection.bytes.empty()) {
    const auto got = platform::receive_available(connection.socket, std::span<char>(chunk), true);
    if (!got) return Progress::failed;
    if (!*got) return Progress::waiting;
    if (**got == 0) return Progress::failed;  // ended before the frame
    if (**got >= kHeaderBytes) {
      const std::uint32_t length = frame_length(std::string_view(chunk.data(), kHeaderBytes));
      if (length > kMaxFrameBytes) return Progress::failed;
      if (**got >= kHeaderBytes + std::size_t{length}) {
        connection.bytes.assign(chunk.data(), kHeaderBytes + length);
        connection.bytes_held = connection.bytes.size();
        return Progress::complete;
      }
    }
  }
  for (;;) {
    const std::size_t have = connection.bytes.size();
    const bool in_header = have < kHeaderBytes;
    const std::size_t want = in_header ? kHeaderBytes - have : connection.expected - 1 - have;
    const bool peek = want == 0;
    const std::size_t size = peek ? 1 : std::min(want, chunk.size());
    auto got = platform::receive_available(connection.socket, std::span<char>(chunk.data(), size), peek);
    if (!got) return Progress::failed;
    if (!*got) return Progress::waiting;
    if (**got == 0) return Progress::failed;  // ended inside the frame
    connection.bytes.append(chunk.data(), **got);
    if (peek) return Progress::complete;
    if (in_header && connection.bytes.size() == kHeaderBytes) {
      const std::uint32_t length = frame_length(connection.bytes);
      if (length > kMaxFrameBytes) return Progress::failed;
      connection.expected = kHeaderBytes + length;
      if (length == 0) {
        connection.bytes_held = 0;
        return Progress::complete;
      }
    }
  }
}

}  // namespace vell
