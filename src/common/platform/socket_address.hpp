#pragma once
// An IP address and port: what a listener's socket is bound to, what the
// registry stores and what a sender connects to.

#include <cstdint>
#include <string>

namespace vell::platform {

struct SocketAddress {
  std::string host;  // dotted IPv4 or IPv6 text, without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;

  // The registry's text form: IPv4 "a.b.c.d:port", IPv6 "[addr]:port".
  [[nodiscard]] std::string text() const;
  bool operator==(const SocketAddress&) const = default;
};

}  // namespace vell::platform
