#pragma once
// Which user owns the far end of an accepted loopback connection, so that a
// listener serves only processes of its own user. The system is asked about
// the peer's socket by its address and port: Linux through its socket
// diagnostics, else /proc/net/tcp and /proc/net/tcp6; Windows through its
// TCP table and the owning process's token. Reading a /proc/net/tcp table
// is portable so that it is tested on every platform.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/socket.hpp"

namespace vell::platform {

enum class PeerOwner {
  same_user,   // the peer's socket belongs to this process's (effective) user
  other_user,  // it belongs to another user
  unknown,     // the system cannot tell (no table, no row, or the peer already closed its socket)
};

// The owner of the peer of `connection`, an accepted TCP connection. Reads
// nothing from the connection.
[[nodiscard]] PeerOwner peer_owner(const Socket& connection);

// The owners of the peers of several accepted connections, in their
// order: what peer_owner says of each, asked of the system together where
// it allows, so that a crowd of connections costs little more than one.
[[nodiscard]] std::vector<PeerOwner> peer_owners(std::span<const Socket> connections);

// Whether a listener serves peers whose owner is unknown unless told
// otherwise. Linux names the owner of every connected socket, so unknown
// means the peer closed before it was checked or is not one of ours: it is
// refused. Windows names none under Wine and only some where its tables
// lag, so it serves them and refuses only peers named as another user's.
[[nodiscard]] bool accept_unverified_by_default();

// ---- /proc/net/tcp tables

// An address and port as a /proc/net/tcp{,6} row writes them: each 32-bit
// word of the address (`bytes` in network order, 4 or 16 of them) as 8
// upper-case hex digits of its value in the host's byte order, a colon, and
// the port as 4 hex digits.
[[nodiscard]] inline std::string proc_net_address(std::span<const std::uint8_t> bytes, std::uint16_t port) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  auto put_hex = [&text, &kDigits](std::uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  };
  for (std::size_t word = 0; word + 4 <= bytes.size(); word += 4) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = std::endian::native == std::endian::little ? word + 3 - k : word + k;
      value = (value << 8) | bytes[at];
    }
    put_hex(value, 8);
  }
  text += ':';
  put_hex(port, 4);
  return text;
}

namespace detail {

// The next blank-separated field of `line`, taken off its front.
inline std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

inline bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A decimal field no larger than `limit`, or nothing.
inline std::optional<std::uint64_t> decimal(std::string_view field, std::uint64_t limit) {
  if (field.empty() || field.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

}  // namespace detail

// The uid that a /proc/net/tcp or /proc/net/tcp6 table gives the socket
// with this local and remote address (both in proc_net_address form).
// Nothing when no row has them, and nothing for the row of a socket that
// its owner has already closed: such a row (inode 0) shows uid 0 whoever
// the owner was. Lines of any other shape are skipped.
[[nodiscard]] inline std::optional<std::uint32_t> proc_net_tcp_owner(std::string_view table,
                                                                     std::string_view local,
                                                                     std::string_view remote) {
  while (!table.empty()) {
    const auto line_end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, line_end);
    table.remove_prefix(std::min(line_end + 1, table.size()));
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string_view fields[10];
    for (auto& field : fields) field = detail::next_field(line);
    if (!fields[0].ends_with(':') || !detail::same_hex(fields[1], local) ||
        !detail::same_hex(fields[2], remote)) {
      continue;
    }
    const auto uid = detail::decimal(fields[7], UINT32_MAX);
    const auto inode = detail::decimal(fields[9], UINT64_MAX);
    if (!uid || !inode || *inode == 0) continue;
    return static_cast<std::uint32_t>(*uid);
  }
  return std::nullopt;
}

}  // namespace vell::platform
