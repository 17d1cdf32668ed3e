#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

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
  // destination and is not the peer. Both ends are compared, so that an
  // answer can only ever be taken for the connection it describes.
  const bool is_peer =
      socket->id.idiag_sport == asked.idiag_sport && same_address(socket->id.idiag_src, asked.idiag_src) &&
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

// At most this many requests go out in one datagram. The kernel queues
// every answer before the send returns, and one it cannot queue (the
// receive buffer full) is lost: a few dozen answers fit many times over.
constexpr std::size_t kAskedTogether = 64;

// One connection asked about, and what the diagnostics said of it.
struct Asked {
  std::optional<sockaddr_storage> peer;
  std::optional<sockaddr_storage> ours;
  std::optional<DiagRequest> request;
  Lookup lookup;
};

// Sends the requests of `batch` in one datagram, each numbered by its
// place, and takes every answer queued for them in one call. An answer
// that does not come leaves its connection not asked.
void ask_sock_diag_together(const Fd& diag, std::span<Asked> batch) {
  std::vector<DiagRequest> requests;
  requests.reserve(batch.size());
  for (std::size_t index = 0; index < batch.size(); ++index) {
    if (!batch[index].request) continue;
    requests.push_back(*batch[index].request);
    requests.back().header.nlmsg_seq = static_cast<__u32>(index + 1);
  }
  if (requests.empty()) return;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto bytes = static_cast<ssize_t>(requests.size() * sizeof(DiagRequest));
  if (::sendto(diag.get(), requests.data(), static_cast<std::size_t>(bytes), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != bytes) {
    return;
  }
  // An answer is one message of a few hundred bytes at most.
  constexpr std::size_t kAnswerBytes = 1024;
  std::vector<char> buffers(requests.size() * kAnswerBytes);
  std::vector<iovec> parts(requests.size());
  std::vector<mmsghdr> messages(requests.size());
  for (std::size_t k = 0; k < requests.size(); ++k) {
    parts[k] = iovec{.iov_base = buffers.data() + k * kAnswerBytes, .iov_len = kAnswerBytes};
    messages[k] = mmsghdr{};
    messages[k].msg_hdr.msg_iov = &parts[k];
    messages[k].msg_hdr.msg_iovlen = 1;
  }
  std::size_t answered = 0;
  while (answered < requests.size()) {
    const int got = ::recvmmsg(diag.get(), messages.data(), static_cast<unsigned>(requests.size() - answered),
                               MSG_DONTWAIT, nullptr);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (int k = 0; k < got; ++k) {
      const msghdr& message = messages[static_cast<std::size_t>(k)].msg_hdr;
      if ((message.msg_flags & MSG_TRUNC) != 0) continue;
      const auto* answer = static_cast<const nlmsghdr*>(message.msg_iov->iov_base);
      auto length = static_cast<unsigned>(messages[static_cast<std::size_t>(k)].msg_len);
      for (; NLMSG_OK(answer, length); answer = NLMSG_NEXT(answer, length)) {
        const std::size_t index = answer->nlmsg_seq - 1;
        if (answer->nlmsg_seq == 0 || index >= batch.size() || !batch[index].request) continue;
        batch[index].lookup = read_answer(std::span(reinterpret_cast<const char*>(answer), answer->nlmsg_len),
                                          batch[index].request->body.id);
      }
    }
    answered += static_cast<std::size_t>(got);
  }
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

std::vector<PeerOwner> peer_owners(std::span<const Socket> connections) {
  std::vector<Asked> asked(connections.size());
  for (std::size_t index = 0; index < connections.size(); ++index) {
    const int fd = static_cast<int>(connections[index].native());
    Asked& one = asked[index];
    one.peer = socket_name(fd, true);
    one.ours = socket_name(fd, false);
    if (one.peer && one.ours) one.request = request_for(*one.peer, *one.ours);
  }
  if (const Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)); diag.valid()) {
    for (std::size_t first = 0; first < asked.size(); first += kAskedTogether) {
      ask_sock_diag_together(diag,
                             std::span(asked).subspan(first, std::min(kAskedTogether, asked.size() - first)));
    }
  }
  const auto me = static_cast<std::uint32_t>(::geteuid());
  std::vector<PeerOwner> owners;
  owners.reserve(asked.size());
  for (Asked& one : asked) {
    if (!one.peer || !one.ours) {
      owners.push_back(PeerOwner::unknown);
      continue;
    }
    // Not answered together: asked alone, and the tables where the
    // diagnostics are out of reach.
    if (!one.lookup.asked) one.lookup = ask_sock_diag(*one.peer, *one.ours);
    if (!one.lookup.asked) one.lookup = read_proc_tables(*one.peer, *one.ours);
    if (!one.lookup.uid) {
      owners.push_back(PeerOwner::unknown);
    } else {
      owners.push_back(*one.lookup.uid == me ? PeerOwner::same_user : PeerOwner::other_user);
    }
  }
  return owners;
}

PeerOwner peer_owner(const Socket& connection) { return peer_owners(std::span(&connection, 1)).front(); }

}  // namespace vell::platform
