/*
 * Renders host and port, bracketing IPv6 so its colons stay apart from the port's.
 */
#include "common/platform/socket_address.hpp"

#include <fmt/format.h>

namespace vell::platform {

std::string SocketAddress::text() const {
  return ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace vell::platform
