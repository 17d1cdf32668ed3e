#pragma once
// The conversions between a SocketAddress and the system's own socket
// address, shared by socket_linux.cpp and socket_win32.cpp. Both systems
// name the same structures and calls (sockaddr_storage, sockaddr_in6,
// inet_pton, inet_ntop, htons); each file includes its system's headers
// before this one.

#include <expected>
#include <optional>
#include <string>

#include "common/platform/os_error.hpp"
#include "common/platform/socket_address.hpp"

namespace vell::platform::detail {

// A system socket address and its length, in the system's length type.
template <typename Length>
struct NativeAddress {
  sockaddr_storage storage{};
  Length length = 0;
};

// `invalid_argument` is the system's error code for a host that is not a
// numeric address.
template <typename Length>
std::expected<NativeAddress<Length>, std::string> to_native(const SocketAddress& address,
                                                            unsigned long invalid_argument) {
  NativeAddress<Length> result;
  if (address.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    if (::inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) != 1) {
      return std::unexpected(os_error_text(invalid_argument));
    }
    result.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    if (::inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) != 1) {
      return std::unexpected(os_error_text(invalid_argument));
    }
    result.length = sizeof(sockaddr_in);
  }
  return result;
}

// The address that getsockname() wrote; nothing when the system cannot
// render its host (the caller reports the system's error).
inline std::optional<SocketAddress> from_native(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return SocketAddress{.host = text, .port = ntohs(v6->sin6_port), .ipv6 = true};
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return SocketAddress{.host = text, .port = ntohs(v4->sin_port), .ipv6 = false};
}

}  // namespace vell::platform::detail
