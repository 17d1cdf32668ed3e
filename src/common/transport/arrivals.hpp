#pragma once
// The connections a listener has accepted and is reading frames from. Each
// is read without blocking and within its own bound, so that one slow peer
// never holds the others, and a frame is confirmed to its sender only once
// the listener has taken it.
//
// The confirmation is the order of the close: a taken frame is closed in
// order, anything else with a reset. Every held connection is set to be
// reset when it is closed, which the system also does for a listener that
// dies; only confirm lifts that. The last byte of each frame (a frame that
// arrived whole at once: all of it) also stays in the system's buffer
// until the frame is taken, for the same end.

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/peer_owner.hpp"
#include "common/platform/socket.hpp"
#include "common/transport/endpoint.hpp"

namespace vell {

// At most this many connections are read at once; more wait in the
// system's queue. Well below the usual limit of 1024 descriptors.
inline constexpr std::size_t kMaxHeldConnections = 512;

// A frame read in full whose sender waits for the answer. Dropping one that
// was neither confirmed nor refused refuses it.
class ArrivedFrame {
 public:
  ArrivedFrame(platform::Socket connection, std::string text, std::size_t bytes_held)
      : connection_(std::move(connection)), text_(std::move(text)), bytes_held_(bytes_held) {}
  ArrivedFrame(ArrivedFrame&&) noexcept = default;
  ArrivedFrame& operator=(ArrivedFrame&&) noexcept = default;
  ~ArrivedFrame() { refuse(); }

  [[nodiscard]] const std::string& text() const { return text_; }
  // False once the sender has reset the connection: it gave up waiting and
  // keeps the message itself, so taking the frame would make a copy.
  [[nodiscard]] bool sender_waiting() const;
  // The frame is printed or stored: close in order.
  void confirm();
  // The frame is not taken: reset, so that the sender keeps the message.
  void refuse() { platform::reset_connection(connection_); }

 private:
  platform::Socket connection_;
  std::string text_;
  std::size_t bytes_held_ = 1;  // the frame's bytes still in the system's buffer
};

// What one round of collecting brought.
struct Collected {
  std::vector<ArrivedFrame> frames;  // in the order they were completed
  // Lines about refused peers, at most one a second; the caller prints them.
  std::vector<std::string> refusal_lines;
};

class Arrivals {
 public:
  // `accept_unverified`: serve peers whose owner the system cannot name,
  // as well as those of our own user.
  explicit Arrivals(bool accept_unverified = false) : accept_unverified_(accept_unverified) {}

  // Waits up to `timeout` for a pending connection or bytes on a held one;
  // never past the nearest read bound.
  [[nodiscard]] platform::WaitResult wait(const AgentEndpoint& endpoint, std::chrono::milliseconds timeout);

  // Accepts every pending connection (up to the cap), refusing peers that
  // are not ours, reads what has arrived on every held connection, and
  // resets those that failed, ended early or passed their bound.
  [[nodiscard]] Collected collect(const AgentEndpoint& endpoint);

  // Resets every held connection; their senders keep their messages.
  void reset_all() { held_.clear(); }

  [[nodiscard]] std::size_t held() const { return held_.size(); }

 private:
  struct Connection {
    platform::Socket socket;
    std::chrono::steady_clock::time_point deadline;
    std::string bytes;           // what has been read so far, header included
    std::size_t expected = 4;    // the frame's whole size once its header is in
    std::size_t bytes_held = 1;  // the frame's bytes left in the system's buffer
    Connection() = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection() { platform::reset_connection(socket); }
  };
  enum class Progress { waiting, complete, failed };

  void accept_all(const AgentEndpoint& endpoint, Collected& collected);
  [[nodiscard]] bool admit(platform::Socket& connection, platform::PeerOwner owner, Collected& collected);
  [[nodiscard]] static Progress read_more(Connection& connection);
  void note_refusal(const platform::Socket& connection, std::string_view reason, Collected& collected);

  bool accept_unverified_;
  std::list<Connection> held_;
  std::optional<std::chrono::steady_clock::time_point> accept_paused_until_;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_line_;
  std::size_t refusals_unreported_ = 0;
  // The sockets of the last wait; kept so that a wait, made in every pass
  // of the loop, allocates nothing.
  std::vector<platform::ReadableQuery> queries_;
};

}  // namespace vell
