// The build's WIN32_LEAN_AND_MEAN keeps windows.h from pulling in the old winsock.h.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "common/platform/os_error.hpp"
#include "common/platform/socket.hpp"
#include "common/platform/socket_address_native.hpp"

namespace vell::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Only lends the handle out; the Socket goes on owning it.
SOCKET handle_of(const Socket& socket) { return static_cast<SOCKET>(socket.native()); }

// Winsock reports its failures through WSAGetLastError, not GetLastError;
// FormatMessage knows the texts of both.
std::string last_socket_error_text() {
  return os_error_text(static_cast<unsigned long>(::WSAGetLastError()));
}

// Call this straight after the failing Winsock call, because a later one may replace the error
// code. In a return statement the text is built before the local objects are destroyed, so closing
// a Socket on the way out cannot change it.
std::unexpected<std::string> last_error() { return std::unexpected(last_socket_error_text()); }

// Started once per process and never cleaned up: sockets may be in use
// until the process ends.
std::expected<void, std::string> start_winsock() {
  // The static's initialiser runs once even when threads arrive together, and later calls see the
  // same outcome, so a failed start is not tried again.
  static const int outcome = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on when Winsock
  // has not started.
  if (outcome != 0) return std::unexpected(os_error_text(static_cast<unsigned long>(outcome)));
  return {};
}

// WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of every child process.
Socket new_socket(int family) {
  // Winsock's send timeouts need the overlapped attribute, so set_send_timeout depends on this
  // flag. A failure comes back as a closed Socket, and the caller must fetch the reason at once
  // with last_error.
  const SOCKET handle = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return handle == INVALID_SOCKET ? Socket() : Socket(static_cast<std::intptr_t>(handle));
}

bool set_blocking(SOCKET handle, bool blocking) {
  // FIONBIO asks for the opposite of the parameter: 1 turns blocking off.
  u_long non_blocking = blocking ? 0 : 1;
  return ::ioctlsocket(handle, FIONBIO, &non_blocking) == 0;
}

// Winsock takes address lengths as int, hence the template argument.
std::expected<detail::NativeAddress<int>, std::string> to_sockaddr(const SocketAddress& address) {
  return detail::to_native<int>(address, WSAEINVAL);
}

// select() rather than WSAPoll for the connect: older Windows versions'
// WSAPoll never reports a refused connection, which would turn every
// refusal into a full timeout.
std::expected<void, std::string> await_connect(SOCKET handle, std::chrono::milliseconds timeout) {
  // A Windows fd_set is a list of handles rather than a bit mask, so a large handle value is no
  // problem, and select ignores its first argument. A successful connect shows up in the write
  // set, a failed one in the except set, so both must be watched.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(handle, &writable);
  FD_SET(handle, &failed);
  const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 0);
  // 2500 ms becomes 2 s and 500000 us. A negative timeout has become 0 above and just checks once.
  timeval wait{.tv_sec = static_cast<long>(ms / 1000), .tv_usec = static_cast<long>(ms % 1000 * 1000)};
  const int ready = ::select(0, nullptr, &writable, &failed, &wait);
  if (ready == SOCKET_ERROR) return last_error();
  if (ready == 0) return std::unexpected(os_error_text(WSAETIMEDOUT));
  // That select returned does not mean the connect succeeded; SO_ERROR holds the result of the
  // attempt.
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return last_error();
  }
  if (error != 0) return std::unexpected(os_error_text(static_cast<unsigned long>(error)));
  // Reached when no error code was recorded but the socket is not writable either, so only the
  // except set reported it. Without this check that would pass for a connection.
  if (!FD_ISSET(handle, &writable)) return std::unexpected(os_error_text(WSAECONNREFUSED));
  return {};
}

}  // namespace

namespace detail {
// A SOCKET needs closesocket rather than CloseHandle. After set_reset_on_close(socket, true) this
// is the call that resets the connection.
void close_native_socket(std::intptr_t native) noexcept { ::closesocket(static_cast<SOCKET>(native)); }
}  // namespace detail

std::expected<Socket, std::string> listen_loopback() {
  if (auto started = start_winsock(); !started) return std::unexpected(started.error());
  Socket socket = new_socket(AF_INET);
  if (!socket.is_open()) return last_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free port; local_address tells which one after the bind.
  address.sin_port = 0;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(handle_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return last_error();
  }
  // Accepted connections take the zero linger time from here, so that one
  // closed before it is answered, also by the death of the process, is
  // reset from the first moment and never ends in order.
  if (auto reset = set_reset_on_close(socket, true); !reset) return std::unexpected(reset.error());
  if (::listen(handle_of(socket), SOMAXCONN) != 0) return last_error();
  return socket;
}

std::expected<SocketAddress, std::string> local_address(const Socket& socket) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getsockname(handle_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return last_error();
  }
  if (auto address = detail::from_native(storage)) return *address;
  return last_error();
}

std::expected<SocketAddress, std::string> remote_address(const Socket& socket) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getpeername(handle_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return last_error();
  if (auto address = detail::from_native(storage)) return *address;
  return last_error();
}

std::expected<Socket, std::string> accept_connection(const Socket& listener) {
  const SOCKET handle = ::accept(handle_of(listener), nullptr, nullptr);
  if (handle == INVALID_SOCKET) return last_error();
  // Wrapped before the next call, which can fail, so that the early return does not leave the
  // handle without an owner.
  Socket connection(static_cast<std::intptr_t>(handle));
  // An accepted socket is not promised to take over the listener's
  // no-inherit flag, so it is cleared here explicitly.
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0)) {
    // SetHandleInformation is not a Winsock call, so its error is not fetched through last_error.
    return std::unexpected(last_os_error_text());
  }
  return connection;
}

// The timeout covers the connect alone. The socket is non-blocking just for that time, since a
// blocking connect would wait as long as the system likes, and it is handed out blocking again.
std::expected<Socket, std::string> connect_with_timeout(const SocketAddress& address,
                                                        std::chrono::milliseconds timeout) {
  if (auto started = start_winsock(); !started) return std::unexpected(started.error());
  auto target = to_sockaddr(address);
  if (!target) return std::unexpected(target.error());
  Socket socket = new_socket(target->storage.ss_family);
  if (!socket.is_open()) return last_error();
  const SOCKET handle = handle_of(socket);
  if (!set_blocking(handle, false)) return last_error();
  // WSAEWOULDBLOCK is the normal answer here: the attempt has begun and await_connect waits for
  // its end. A connect that succeeds at once takes the same path and is found writable
  // immediately.
  if (::connect(handle, reinterpret_cast<const sockaddr*>(&target->storage), target->length) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    return last_error();
  }
  if (auto outcome = await_connect(handle, timeout); !outcome) return std::unexpected(outcome.error());
  if (!set_blocking(handle, true)) return last_error();
  return socket;
}

std::expected<void, std::string> set_send_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
  // To Winsock a timeout of 0 means no limit, so zero and negative values become 1 ms. The upper
  // bound keeps a long timeout from wrapping around in the DWORD.
  const DWORD limit =
      static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, MAXDWORD));
  if (::setsockopt(handle_of(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit),
                   sizeof limit) != 0) {
    return last_error();
  }
  return {};
}

// May send less than it was given, so the caller has to go on with the rest. One call offers at
// most INT_MAX bytes because send takes an int.
std::expected<std::size_t, std::string> send_some(const Socket& socket, std::string_view bytes) {
  const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  for (;;) {
    const int sent = ::send(handle_of(socket), bytes.data(), size, 0);
    if (sent != SOCKET_ERROR) return static_cast<std::size_t>(sent);
    if (::WSAGetLastError() != WSAEINTR) return last_error();
  }
}

// A result of 0 means that the peer has ended its side in order. Pass a buffer that is not empty,
// or that meaning is lost.
std::expected<std::size_t, std::string> receive_some(const Socket& socket, std::span<char> buffer) {
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  for (;;) {
    const int received = ::recv(handle_of(socket), buffer.data(), size, 0);
    if (received != SOCKET_ERROR) return static_cast<std::size_t>(received);
    if (::WSAGetLastError() != WSAEINTR) return last_error();
  }
}

WaitResult wait_readable(const Socket& socket, std::chrono::milliseconds timeout) {
  // Fixed once, so that interrupted polls use up the same time instead of starting it anew.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rounded up: with 0.4 ms left it polls for 1 ms rather than spinning or giving up early. Once
    // the deadline has passed, the clamp below gives 0, as a negative value would make WSAPoll
    // wait without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    WSAPOLLFD entry{.fd = handle_of(socket), .events = POLLRDNORM, .revents = 0};
    const int ready = ::WSAPoll(
        &entry, 1, static_cast<INT>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX)));
    if (ready == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
    if (ready == SOCKET_ERROR || (entry.revents & POLLNVAL) != 0) return WaitResult::failed;
    // Ready also covers a hang-up or an error on the connection; the next receive tells which it
    // is.
    return ready == 0 ? WaitResult::timeout : WaitResult::ready;
  }
}

std::expected<void, std::string> set_non_blocking(const Socket& socket) {
  if (!set_blocking(handle_of(socket), false)) return last_error();
  return {};
}

// A socket accepted from a non-blocking listener is non-blocking as well.
std::expected<std::optional<Socket>, std::string> accept_pending(const Socket& listener) {
  for (;;) {
    const SOCKET handle = ::accept(handle_of(listener), nullptr, nullptr);
    if (handle == INVALID_SOCKET) {
      const int error = ::WSAGetLastError();
      // A client that gave up while still in the queue says nothing about the listener, so the
      // next one is tried.
      if (error == WSAEINTR || error == WSAECONNRESET || error == WSAECONNABORTED) continue;
      if (error == WSAEWOULDBLOCK) return std::optional<Socket>();
      return last_error();
    }
    Socket connection(static_cast<std::intptr_t>(handle));
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0)) {
      return std::unexpected(last_os_error_text());
    }
    return std::optional<Socket>(std::move(connection));
  }
}

// On a non-blocking socket this has three good outcomes: an empty optional when nothing has
// arrived yet, 0 when the peer has ended in order, otherwise the byte count. With `peek` the bytes
// stay queued and the next call sees them again.
std::expected<std::optional<std::size_t>, std::string> receive_available(const Socket& socket,
                                                                         std::span<char> buffer, bool peek) {
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  for (;;) {
    const int received = ::recv(handle_of(socket), buffer.data(), size, peek ? MSG_PEEK : 0);
    if (received != SOCKET_ERROR) return std::optional<std::size_t>(static_cast<std::size_t>(received));
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) return std::optional<std::size_t>();
    return last_error();
  }
}

// Windows drops what a reset connection had buffered, so a peek that fails
// tells the reset; an orderly end peeks as 0 bytes, data as more.
bool connection_reset(const Socket& socket) {
  char byte = 0;
  const int peeked = ::recv(handle_of(socket), &byte, 1, MSG_PEEK);
  // WSAEWOULDBLOCK is an open connection with nothing to read. This relies on a non-blocking
  // socket; a blocking one would hang in recv while idle.
  return peeked == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK;
}

std::expected<void, std::string> set_reset_on_close(const Socket& socket, bool reset) {
  // Linger switched on with zero time makes closing discard unsent data and send a reset. Switched
  // off, closing is orderly again and the time is ignored.
  const linger abort{.l_onoff = static_cast<decltype(linger::l_onoff)>(reset ? 1 : 0), .l_linger = 0};
  if (::setsockopt(handle_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                   sizeof abort) != 0)
    return last_error();
  return {};
}

// Reads and throws away whatever the peer still sends, so call it only when that data no longer
// matters.
PeerEnd wait_for_peer_end(const Socket& socket, Clock::time_point deadline) {
  char discard[256];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Checked in every round, so a peer that keeps sending cannot stretch the wait beyond the
    // deadline.
    if (left <= std::chrono::milliseconds::zero()) return PeerEnd::timed_out;
    switch (wait_readable(socket, left)) {
      case WaitResult::ready: break;
      case WaitResult::timeout: return PeerEnd::timed_out;
      case WaitResult::failed: return PeerEnd::reset;
    }
    const int received = ::recv(handle_of(socket), discard, sizeof discard, 0);
    if (received == 0) return PeerEnd::orderly;
    if (received == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      // These two only mean that there was nothing to read this time, so the loop waits again.
      if (error != WSAEINTR && error != WSAEWOULDBLOCK) return PeerEnd::reset;
    }
  }
}

WaitResult wait_any_readable(std::span<ReadableQuery> sockets, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> entries;
  entries.reserve(sockets.size());
  for (const auto& query : sockets) {
    // Entries keep the order of `sockets`, which lets the results be copied back by index. Each
    // query's socket pointer must not be null.
    entries.push_back(WSAPOLLFD{.fd = handle_of(*query.socket), .events = POLLRDNORM, .revents = 0});
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready =
        ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()),
                  static_cast<INT>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX)));
    if (ready == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
    if (ready == SOCKET_ERROR) return WaitResult::failed;
    // Any event counts, errors and invalid handles included, so the caller finds the cause when it
    // reads. A timeout sets every flag to false, while a failed poll leaves them as they were.
    for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = entries[i].revents != 0;
    return ready == 0 ? WaitResult::timeout : WaitResult::ready;
  }
}

// Reads back the flag that new_socket and the accept functions keep off.
std::expected<bool, std::string> inheritable(const Socket& socket) {
  DWORD flags = 0;
  if (!::GetHandleInformation(reinterpret_cast<HANDLE>(handle_of(socket)), &flags)) {
    return std::unexpected(last_os_error_text());
  }
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace vell::platform
