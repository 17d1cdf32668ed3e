#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "common/platform/fs.hpp"
#include "common/platform/peer_owner.hpp"
#include "common/platform/posix_fd.hpp"

namespace vell::platform {

namespace {

// What one source tells about the peer's socket: `asked` is false when the
// source itself was out of reach; `uid` is the owner of a live socket.
struct Lookup {
  bool asked = false;
  std::optional<std::uint32_t> uid;
};

std::optional<sockaddr_storage> socket_name(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* name = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, name, &length) : ::getsockname(fd, name, &length)) != 0) return std::nullopt;
  return address;
}

// ---- The kernel's socket diagnostics: one exact lookup by address.

// The address and port of `address` in the form of the diagnostics' socket id.
bool fill_id(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    port = v4->sin_port;
    std::memcpy(&words[0], &v4->sin_addr, 4);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    port = v6->sin6_port;
    std::memcpy(words, &v6->sin6_addr, 16);
    return true;
  }
  return false;
}

// Whether two addresses in the diagnostics' form are one. An IPv6 socket
// that reached an IPv4 address is reported with the IPv4-mapped form of it.
bool same_address(const __be32 (&reported)[4], const __be32 (&asked)[4]) {
  if (std::memcmp(reported, asked, sizeof asked) == 0) return true;
  const bool mapped = reported[0] == 0 && reported[1] == 0 && reported[2] == htonl(0xFFFF);
  return mapped && reported[3] == asked[0] && asked[1] == 0 && asked[2] == 0 && asked[3] == 0;
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The peer's socket has the peer's address as its source and ours as its
// destination. Without the dump flag the request names one socket.
std::optional<DiagRequest> request_for(const sockaddr_storage& peer, const sockaddr_storage& ours) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(peer.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  inet_diag_sockid& id = request.body.id;
  if (peer.ss_family != ours.ss_family || !fill_id(peer, id.idiag_sport, id.idiag_src) ||
      !fill_id(ours, id.idiag_dport, id.idiag_dst)) {
    return std::nullopt;
  }
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The kernel's answer: one socket, or an error (ENOENT when no socket has
// the addresses asked for).
Lookup read_answer(std::span<const char> reply, const inet_diag_sockid& asked) {
  const auto* answer = reinterpret_cast<const nlmsghdr*>(reply.data());
  if (!NLMSG_OK(answer, static_cast<unsigned>(reply.size()))) return {};
  if (answer->nlmsg_type == NLMSG_ERROR) {
    if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
    return Lookup{.asked = error->error == -ENOENT, .uid = std::nullopt};
  }
  if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY || answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {};
  }
  const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
  // A socket its owner has closed is reported with uid 0 and inode 0,
  // whoever the owner was; a listener that shares the peer's port has no
  // destination and is not the peer.
  const bool is_peer =
      socket->id.idiag_dport == asked.idiag_dport && same_address(socket->id.idiag_dst, asked.idiag_dst);
  if (!is_peer || socket->idiag_inode == 0) return Lookup{.asked = true, .uid = std::nullopt};
  return Lookup{.asked = true, .uid = socket->idiag_uid};
}

// The kernel answers a request for one socket before sendto returns, so
// the reply is read without waiting.
Lookup ask_sock_diag(const sockaddr_storage& peer, const sockaddr_storage& ours) {
  const auto request = request_for(peer, ours);
  if (!request) return {};
  const Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return {};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &*request, sizeof *request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof *request)) {
    return {};
  }
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  ssize_t length = -1;
  do {
    length = ::recv(diag.get(), reply.data(), reply.size(), MSG_DONTWAIT);
  } while (length < 0 && errno == EINTR);
  if (length < 0) return {};
  return read_answer(std::span(reply.data(), static_cast<std::size_t>(length)), request->body.id);
}

// ---- The /proc/net/tcp tables, where the diagnostics are out of reach.

// One end of a connection as the two tables spell it: the 4-byte IPv4
// address in /proc/net/tcp, the 16-byte IPv6 (or IPv4-mapped) address in
// /proc/net/tcp6. Either may be empty.
struct TableKeys {
  std::string tcp;
  std::string tcp6;
};

TableKeys keys_of(const sockaddr_storage& address) {
  constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    std::memcpy(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(bytes.data() + 12, &v4->sin_addr, 4);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
    port = ntohs(v6->sin6_port);
  } else {
    return {};
  }
  TableKeys keys{.tcp = {}, .tcp6 = proc_net_address(bytes, port)};
  if (std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    keys.tcp = proc_net_address(std::span(bytes).subspan(12), port);
  }
  return keys;
}

Lookup read_proc_tables(const sockaddr_storage& peer, const sockaddr_storage& ours) {
  const TableKeys peer_keys = keys_of(peer);
  const TableKeys our_keys = keys_of(ours);
  struct Table {
    const char* file;
    const std::string& peer;
    const std::string& ours;
  };
  const Table tables[] = {{"/proc/net/tcp", peer_keys.tcp, our_keys.tcp},
                          {"/proc/net/tcp6", peer_keys.tcp6, our_keys.tcp6}};
  Lookup lookup;
  for (const Table& table : tables) {
    if (table.peer.empty() || table.ours.empty()) continue;
    const auto text = read_file(table.file);
    if (!text) continue;
    lookup.asked = true;
    lookup.uid = proc_net_tcp_owner(*text, table.peer, table.ours);
    if (lookup.uid) break;
  }
  return lookup;
}

}  // namespace

// The diagnostics find the one socket directly; the tables cost time in
// proportion to every socket on the machine (some 10 ms at 4000 sockets,
// and each delivery leaves one behind for a minute), so they are only the
// fallback. A peer that has already closed its socket leaves no owner
// behind and counts as unknown (docs/security.md).
bool accept_unverified_by_default() { return false; }

PeerOwner peer_owner(const Socket& connection) {
  const int fd = static_cast<int>(connection.native());
  const auto peer = socket_name(fd, true);
  const auto ours = socket_name(fd, false);
  if (!peer || !ours) return PeerOwner::unknown;
  Lookup lookup = ask_sock_diag(*peer, *ours);
  if (!lookup.asked) lookup = read_proc_tables(*peer, *ours);
  if (!lookup.uid) return PeerOwner::unknown;
  return *lookup.uid == static_cast<std::uint32_t>(::geteuid()) ? PeerOwner::same_user
                                                                : PeerOwner::other_user;
}

}  // namespace vell::platform
