#pragma once
// TCP sockets on the loopback interface. Every socket made here is closed
// exactly once by its owner and is never inherited by a child process.
// Failures carry the operating system's message.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/platform/socket_address.hpp"

namespace vell::platform {

namespace detail {
void close_native_socket(std::intptr_t native) noexcept;
inline std::atomic<long> open_sockets{0};
}  // namespace detail

// Owns one socket (a descriptor or a SOCKET); an empty Socket owns nothing.
class Socket {
 public:
  Socket() = default;
  // Takes ownership of a socket made by the platform layer.
  explicit Socket(std::intptr_t native) : native_(native) {
    if (is_open()) ++detail::open_sockets;
  }
  Socket(Socket&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      native_ = std::exchange(other.native_, kNone);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  void close() noexcept {
    if (!is_open()) return;
    detail::close_native_socket(std::exchange(native_, kNone));
    --detail::open_sockets;
  }
  [[nodiscard]] bool is_open() const { return native_ != kNone; }
  [[nodiscard]] std::intptr_t native() const { return native_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;
};

// How many sockets Socket objects of this process hold open right now.
[[nodiscard]] inline long open_socket_count() { return detail::open_sockets.load(); }

enum class WaitResult { ready, timeout, failed };

// A TCP socket bound to 127.0.0.1 on a port the system picks, listening
// with the system's largest backlog (SOMAXCONN), so that a burst of
// senders waits in the queue instead of being made to retry. Blocking
// unless set_non_blocking is called. Starts the socket library when needed.
// Every connection accepted from it is reset when it is closed, unless
// set_reset_on_close(false) is called on it first.
[[nodiscard]] std::expected<Socket, std::string> listen_loopback();

// Makes every later accept, send and receive on the socket return at once
// instead of waiting. A socket accepted from a non-blocking listener by
// accept_pending is non-blocking too.
[[nodiscard]] std::expected<void, std::string> set_non_blocking(const Socket& socket);

// Takes one pending connection of a non-blocking listener: the connection
// (non-blocking), nothing when none is pending, or the failure (for
// instance, the process has no descriptor left).
[[nodiscard]] std::expected<std::optional<Socket>, std::string> accept_pending(const Socket& listener);

// One receive on a non-blocking socket: the bytes taken (0 once the peer
// has ended the stream), nothing when no byte is there yet, or the
// failure (a reset). `peek` leaves the bytes in the system's buffer.
[[nodiscard]] std::expected<std::optional<std::size_t>, std::string> receive_available(const Socket& socket,
                                                                                       std::span<char> buffer,
                                                                                       bool peek = false);

// Whether the peer has reset the connection (or it failed otherwise).
// Reads nothing; an orderly end of the peer's stream is not a reset.
[[nodiscard]] bool connection_reset(const Socket& socket);

// Whether closing the socket, also by the system when the process dies,
// resets the connection (a zero linger time) instead of ending it in order.
[[nodiscard]] std::expected<void, std::string> set_reset_on_close(const Socket& socket, bool reset);

// Closes the socket so that the peer sees a reset rather than an orderly
// end of the stream. An empty socket stays empty.
void reset_connection(Socket& socket) noexcept;

// How a connected peer ended the connection that we only wait on.
enum class PeerEnd {
  orderly,    // the peer closed in order: an end of stream
  reset,      // the peer reset the connection, or it failed
  timed_out,  // neither happened before the deadline
};

// Waits until the peer ends the connection or the deadline passes. Bytes
// the peer sends meanwhile are read and discarded.
[[nodiscard]] PeerEnd wait_for_peer_end(const Socket& socket, std::chrono::steady_clock::time_point deadline);

// One socket of a wait on several: `ready` is set when it has data, a
// pending connection, an end of stream or an error to report.
struct ReadableQuery {
  const Socket* socket = nullptr;
  bool ready = false;
};

// Waits up to `timeout` until at least one of the sockets is ready, and
// marks every one that is.
[[nodiscard]] WaitResult wait_any_readable(std::span<ReadableQuery> sockets,
                                           std::chrono::milliseconds timeout);

// The address the socket is bound to.
[[nodiscard]] std::expected<SocketAddress, std::string> local_address(const Socket& socket);

// The address of the peer of a connected socket.
[[nodiscard]] std::expected<SocketAddress, std::string> remote_address(const Socket& socket);

// Takes one pending connection; blocks while there is none.
[[nodiscard]] std::expected<Socket, std::string> accept_connection(const Socket& listener);

// A blocking TCP stream to `address`, or the failure when no connection is
// established within `timeout`.
[[nodiscard]] std::expected<Socket, std::string> connect_with_timeout(const SocketAddress& address,
                                                                      std::chrono::milliseconds timeout);

// Makes every later send on the socket fail once it has waited `timeout`
// without the system taking a byte. A stream whose send timed out is left
// in no defined state: close it.
[[nodiscard]] std::expected<void, std::string> set_send_timeout(const Socket& socket,
                                                                std::chrono::milliseconds timeout);

// One send or receive, repeated only when a signal interrupts it. A send
// returns how many bytes the system took; a receive returns at least one
// byte, or 0 once the peer has ended the stream. Both block until they can
// make progress. A send to a closed peer fails; it never raises a signal.
[[nodiscard]] std::expected<std::size_t, std::string> send_some(const Socket& socket, std::string_view bytes);
[[nodiscard]] std::expected<std::size_t, std::string> receive_some(const Socket& socket,
                                                                   std::span<char> buffer);

// Waits up to `timeout` for normal data (or, on a listening socket, a
// pending connection), an end of stream or an error to be reported.
[[nodiscard]] WaitResult wait_readable(const Socket& socket, std::chrono::milliseconds timeout);

// Whether a child process started now would inherit the socket.
[[nodiscard]] std::expected<bool, std::string> inheritable(const Socket& socket);

}  // namespace vell::platform
