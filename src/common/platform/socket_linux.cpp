/*
 * Carries out the TCP operations with Linux socket calls. A server takes its socket from
 * listen_loopback, waits with wait_readable or wait_any_readable and then accepts, while a client
 * starts at connect_with_timeout; both go on to the send and receive functions. New descriptors go
 * straight into a Socket, so an early return closes them. Failures are taken from errno right
 * after the call that set it. Waits on poll() run against a fixed steady-clock deadline, so a
 * retry after a signal does not start the timeout again.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <vector>

#include "common/platform/os_error.hpp"
#include "common/platform/socket.hpp"
#include "common/platform/socket_address_native.hpp"

namespace vell::platform {

namespace {

using Clock = std::chrono::steady_clock;

// An empty Socket yields -1, which the system calls reject with EBADF, except poll(), which skips
// negative descriptors.
int fd_of(const Socket& socket) { return static_cast<int>(socket.native()); }

// Call it directly after the failed call. The text is built before the caller's local Socket is
// destroyed, so the close() there cannot replace the error being reported.
std::unexpected<std::string> last_error() { return std::unexpected(last_os_error_text()); }

// poll() takes a negative timeout as "wait forever", so a deadline already passed must become 0,
// which checks once and returns.
int clamp_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

// poll() on one descriptor until an event or the deadline; a signal only
// shortens the remaining wait. Returns the events, 0 on timeout, -1 on failure.
int poll_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up: with 0.4 ms left, poll() waits 1 ms, where rounding down would give 0 and report
    // a timeout before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, clamp_ms(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    // The events can include POLLERR, POLLHUP and POLLNVAL, which poll() reports without being
    // asked, so a nonzero result does not prove that the requested event occurred.
    return ready == 0 ? 0 : entry.revents;
  }
}

// Reads the flags first and changes only O_NONBLOCK, because F_SETFL replaces the whole set of
// status flags.
bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// A host that is not numeric is reported with the text for EINVAL; no name lookup takes place.
std::expected<detail::NativeAddress<socklen_t>, std::string> to_sockaddr(const SocketAddress& address) {
  return detail::to_native<socklen_t>(address, EINVAL);
}

// The outcome of a non-blocking connect that poll() has reported on.
std::expected<void, std::string> connect_outcome(int fd) {
  // poll() reports a failed connect as an event too, so only SO_ERROR tells success (0) from
  // failure. Reading it also clears the pending error.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return last_error();
  if (error != 0) return std::unexpected(os_error_text(static_cast<unsigned long>(error)));
  return {};
}

}  // namespace

namespace detail {
// Not repeated after EINTR: Linux has freed the descriptor by then, and a second close could hit
// one that another thread has just opened.
void close_native_socket(std::intptr_t native) noexcept { ::close(static_cast<int>(native)); }
}  // namespace detail

std::expected<Socket, std::string> listen_loopback() {
  // SOCK_CLOEXEC sets the flag as the socket is created; a separate fcntl() would leave a moment
  // in which another thread could start a child that inherits it.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket.is_open()) return last_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; local_address reads back which one it was.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return last_error();
  }
  // Accepted connections take the zero linger time from here, so that one
  // closed before it is answered, also by the death of the process, is
  // reset from the first moment and never ends in order.
  if (auto reset = set_reset_on_close(socket, true); !reset) return std::unexpected(reset.error());
  // Comes last because peers can complete a connection from this moment on, even before the first
  // accept.
  if (::listen(fd_of(socket), SOMAXCONN) != 0) return last_error();
  return socket;
}

std::expected<SocketAddress, std::string> local_address(const Socket& socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return last_error();
  // When the host cannot be rendered, errno comes from inet_ntop, and the line below reports that.
  if (auto address = detail::from_native(storage)) return *address;
  return last_error();
}

std::expected<SocketAddress, std::string> remote_address(const Socket& socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return last_error();
  if (auto address = detail::from_native(storage)) return *address;
  return last_error();
}

std::expected<Socket, std::string> accept_connection(const Socket& listener) {
  for (;;) {
    // On Linux the new socket does not take over the listener's O_NONBLOCK, so the connection
    // blocks. A failed accept gives an empty Socket, which makes no system call and leaves errno
    // intact for the test below.
    Socket connection(::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.is_open()) return connection;
    if (errno != EINTR) return last_error();
  }
}

std::expected<Socket, std::string> connect_with_timeout(const SocketAddress& address,
                                                        std::chrono::milliseconds timeout) {
  // Fixed once at the start, so that address conversion and interrupted waits all count against
  // the same timeout.
  const auto deadline = Clock::now() + timeout;
  auto target = to_sockaddr(address);
  if (!target) return std::unexpected(target.error());
  // Non-blocking, so that connect() returns at once and poll_until can bound the wait.
  Socket socket(::socket(target->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!socket.is_open()) return last_error();
  const int fd = fd_of(socket);
  // A connect cut short by a signal goes on in the background, like one
  // that is still in progress.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target->storage), target->length) != 0 &&
      errno != EINPROGRESS && errno != EINTR) {
    return last_error();
  }
  // The socket becomes writable when the attempt ends either way; a connect that succeeded at once
  // passes through here without waiting.
  const int events = poll_until(fd, POLLOUT, deadline);
  if (events < 0) return last_error();
  if (events == 0) return std::unexpected(os_error_text(ETIMEDOUT));
  if (auto outcome = connect_outcome(fd); !outcome) return std::unexpected(outcome.error());
  // Back to blocking, since send_some and receive_some treat EAGAIN as a failure instead of
  // waiting.
  if (!set_blocking(fd, true)) return last_error();
  return socket;
}

std::expected<void, std::string> set_send_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
  // Split because tv_usec must stay below one second: 1500 ms becomes 1 s and 500000 us.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval limit{.tv_sec = static_cast<time_t>(seconds.count()),
                      .tv_usec = static_cast<suseconds_t>(
                          std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count())};
  if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return last_error();
  return {};
}

std::expected<std::size_t, std::string> send_some(const Socket& socket, std::string_view bytes) {
  for (;;) {
    // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into EPIPE. The count may be smaller than
    // bytes.size(), and the caller sends the rest.
    const ssize_t sent = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return last_error();
  }
}

std::expected<std::size_t, std::string> receive_some(const Socket& socket, std::span<char> buffer) {
  for (;;) {
    // Pass a buffer that is not empty; otherwise a result of 0 would not mean that the peer has
    // ended the stream.
    const ssize_t received = ::recv(fd_of(socket), buffer.data(), buffer.size(), 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    if (errno != EINTR) return last_error();
  }
}

WaitResult wait_readable(const Socket& socket, std::chrono::milliseconds timeout) {
  // POLLRDNORM asks for normal data only. An error or hang-up still counts as ready, as the next
  // receive reports it; POLLNVAL, a descriptor that is not open, counts as failed.
  const int events = poll_until(fd_of(socket), POLLRDNORM, Clock::now() + timeout);
  if (events < 0 || (events & POLLNVAL) != 0) return WaitResult::failed;
  return events == 0 ? WaitResult::timeout : WaitResult::ready;
}

std::expected<void, std::string> set_non_blocking(const Socket& socket) {
  if (!set_blocking(fd_of(socket), false)) return last_error();
  return {};
}

std::expected<std::optional<Socket>, std::string> accept_pending(const Socket& listener) {
  for (;;) {
    // The connection needs its own SOCK_NONBLOCK, as Linux does not pass on the listener's mode.
    // The listener itself must be non-blocking, or this call waits when the queue is empty.
    Socket connection(::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.is_open()) return std::optional<Socket>(std::move(connection));
    // A connection that its peer reset while it was queued is simply gone.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // An empty queue is a success holding no socket, which callers must tell apart from the error
    // below.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
    return last_error();
  }
}

std::expected<std::optional<std::size_t>, std::string> receive_available(const Socket& socket,
                                                                         std::span<char> buffer, bool peek) {
  for (;;) {
    // MSG_DONTWAIT keeps this one call from waiting even if the socket itself is in blocking mode.
    const ssize_t received =
        ::recv(fd_of(socket), buffer.data(), buffer.size(), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (received >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(received));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return last_error();
  }
}

// A reset leaves the socket shut in both directions with an error pending;
// an orderly end of the peer's stream shuts only the receiving half.
bool connection_reset(const Socket& socket) {
  pollfd entry{.fd = fd_of(socket), .events = POLLIN, .revents = 0};
  for (;;) {
    // A timeout of 0 only looks at the present state. Unread data sets just POLLIN, which the test
    // below ignores.
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    return (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
}

std::expected<void, std::string> set_reset_on_close(const Socket& socket, bool reset) {
  // Lingering switched on with zero time makes close() drop unsent data and send a reset; switched
  // off, close() returns at once and the system still delivers what is queued.
  const linger abort{.l_onoff = static_cast<decltype(linger::l_onoff)>(reset ? 1 : 0), .l_linger = 0};
  if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort) != 0) return last_error();
  return {};
}

PeerEnd wait_for_peer_end(const Socket& socket, Clock::time_point deadline) {
  char discard[256];
  for (;;) {
    const int events = poll_until(fd_of(socket), POLLIN, deadline);
    if (events == 0) return PeerEnd::timed_out;
    if (events < 0) return PeerEnd::reset;
    // MSG_DONTWAIT guards against a wake-up with nothing to read: EAGAIN leads back to the poll
    // instead of blocking past the deadline. A reset surfaces here as an error from recv().
    const ssize_t received = ::recv(fd_of(socket), discard, sizeof discard, MSG_DONTWAIT);
    if (received == 0) return PeerEnd::orderly;
    if (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return PeerEnd::reset;
  }
}

WaitResult wait_any_readable(std::span<ReadableQuery> sockets, std::chrono::milliseconds timeout) {
  // The few sockets of a usual wait need no allocation: the wait is made in
  // every pass of the loop.
  constexpr std::size_t kInPlace = 8;
  // Up to 8 sockets use this array; a ninth moves the whole set to the vector. Both must outlive
  // entries, which only points into them.
  std::array<pollfd, kInPlace> few{};
  std::vector<pollfd> many;
  if (sockets.size() > kInPlace) many.resize(sockets.size());
  const std::span<pollfd> entries =
      many.empty() ? std::span<pollfd>(few).first(sockets.size()) : std::span<pollfd>(many);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // Every query needs a non-null socket pointer. Entry i belongs to query i, which the copy of
    // the results relies on.
    entries[i] = pollfd{.fd = fd_of(*sockets[i].socket), .events = POLLIN, .revents = 0};
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = ::poll(entries.data(), entries.size(), clamp_ms(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WaitResult::failed;
    // Written for every query, on a timeout too, so marks from an earlier wait are cleared; after
    // a failure they keep their old values. Errors and hang-ups also count as ready.
    for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = entries[i].revents != 0;
    return ready == 0 ? WaitResult::timeout : WaitResult::ready;
  }
}

std::expected<bool, std::string> inheritable(const Socket& socket) {
  const int flags = ::fcntl(fd_of(socket), F_GETFD);
  if (flags < 0) return last_error();
  // Without FD_CLOEXEC the descriptor stays open across exec, so a started program would hold it.
  return (flags & FD_CLOEXEC) == 0;
}

}  // namespace vell::platform
