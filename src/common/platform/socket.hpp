#pragma once
// TCP sockets on the loopback interface. Every socket made here is closed
// exactly once by its owner and is never inherited by a child process.
// Failures carry the operating system's message.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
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

// A blocking TCP socket bound to 127.0.0.1 on a port the system picks,
// listening with a backlog of 128. Starts the socket library when needed.
[[nodiscard]] std::expected<Socket, std::string> listen_loopback();

// The address the socket is bound to.
[[nodiscard]] std::expected<SocketAddress, std::string> local_address(const Socket& socket);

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

enum class WaitResult { ready, timeout, failed };

// Waits up to `timeout` for normal data (or, on a listening socket, a
// pending connection), an end of stream or an error to be reported.
[[nodiscard]] WaitResult wait_readable(const Socket& socket, std::chrono::milliseconds timeout);

// Whether a child process started now would inherit the socket.
[[nodiscard]] std::expected<bool, std::string> inheritable(const Socket& socket);

}  // namespace vell::platform
