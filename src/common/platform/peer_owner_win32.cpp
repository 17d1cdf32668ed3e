// The build's WIN32_LEAN_AND_MEAN keeps windows.h from pulling in the old winsock.h.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h relies on the types that winsock2.h declares.
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/platform/peer_owner.hpp"
#include "common/platform/win32_handle.hpp"

namespace vell::platform {

namespace {

using TcpTableFunction = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// Taken from the system directory alone, so that no DLL beside the
// executable can stand in for it; without it every owner is unknown.
TcpTableFunction tcp_table_function() {
  static const TcpTableFunction function = []() -> TcpTableFunction {
    const HMODULE library = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return nullptr;
    // Through void(*)() because the generic FARPROC does not convert directly.
    return reinterpret_cast<TcpTableFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(library, "GetExtendedTcpTable")));
  }();
  return function;
}

// The connected sockets of one address family with each one's owning pid,
// in DWORD-aligned storage, and the table's size in bytes. Connected
// sockets are all the peer can be; the table of every socket, listeners
// included, costs seconds under Wine on a host with many sockets. Every
// call costs tens of milliseconds under Wine, so the first one is made
// with room for a few hundred rows instead of asking for the size first;
// the table may grow between a size answer and the next read, hence the
// attempts.
std::optional<std::pair<std::vector<DWORD>, DWORD>> tcp_table(ULONG family) {
  const auto function = tcp_table_function();
  if (function == nullptr) return std::nullopt;
  constexpr DWORD kFirstRows = 256;
  DWORD size = kFirstRows * sizeof(MIB_TCP6ROW_OWNER_PID);
  std::vector<DWORD> buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buffer.assign(size / sizeof(DWORD) + 1, 0);
    size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
    const DWORD result = function(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (result == NO_ERROR) return std::pair{std::move(buffer), size};
    if (result != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    size += 16 * sizeof(MIB_TCP6ROW_OWNER_PID);
  }
  return std::nullopt;
}

// The rows of a table as the system filled it, never past `size` bytes.
template <typename Table>
std::span<const std::remove_extent_t<decltype(Table::table)>> rows_of(const std::vector<DWORD>& buffer,
                                                                      DWORD size) {
  using Row = std::remove_extent_t<decltype(Table::table)>;
  if (size < offsetof(Table, table)) return {};
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  const std::size_t fits = (size - offsetof(Table, table)) / sizeof(Row);
  return {table->table, std::min<std::size_t>(table->dwNumEntries, fits)};
}

// Ports sit in the low 16 bits of the rows' DWORDs, in network order; the
// upper bits are not promised to be zero.
bool same_port(DWORD row_port, USHORT port) { return static_cast<USHORT>(row_port & 0xFFFF) == port; }

// What one table says about a connection: the pid owning the peer's socket
// (local address the peer's, remote address ours), and the pid the table
// gives our own socket of it (local ours, remote the peer's); each absent
// when no row has those addresses. A row may name pid 0: no owner known.
struct Owners {
  std::optional<DWORD> peer;
  std::optional<DWORD> ours;
};

Owners owners_v4(const sockaddr_in& peer, const sockaddr_in& ours) {
  Owners found;
  const auto table = tcp_table(AF_INET);
  if (!table) return found;
  const auto matches = [](const MIB_TCPROW_OWNER_PID& row, const sockaddr_in& local,
                          const sockaddr_in& remote) {
    return row.dwLocalAddr == local.sin_addr.s_addr && same_port(row.dwLocalPort, local.sin_port) &&
           row.dwRemoteAddr == remote.sin_addr.s_addr && same_port(row.dwRemotePort, remote.sin_port);
  };
  for (const auto& row : rows_of<MIB_TCPTABLE_OWNER_PID>(table->first, table->second)) {
    if (matches(row, peer, ours)) found.peer = row.dwOwningPid;
    if (matches(row, ours, peer)) found.ours = row.dwOwningPid;
  }
  return found;
}

// The same from the IPv6 table, where a dual-stack socket shows IPv4
// addresses in their mapped form.
Owners owners_v6(const in6_addr& peer, USHORT peer_port, const in6_addr& ours, USHORT our_port) {
  Owners found;
  const auto table = tcp_table(AF_INET6);
  if (!table) return found;
  const auto matches = [](const MIB_TCP6ROW_OWNER_PID& row, const in6_addr& local, USHORT local_port,
                          const in6_addr& remote, USHORT remote_port) {
    return std::memcmp(row.ucLocalAddr, &local, 16) == 0 && same_port(row.dwLocalPort, local_port) &&
           std::memcmp(row.ucRemoteAddr, &remote, 16) == 0 && same_port(row.dwRemotePort, remote_port);
  };
  for (const auto& row : rows_of<MIB_TCP6TABLE_OWNER_PID>(table->first, table->second)) {
    if (matches(row, peer, peer_port, ours, our_port)) found.peer = row.dwOwningPid;
    if (matches(row, ours, our_port, peer, peer_port)) found.ours = row.dwOwningPid;
  }
  return found;
}

in6_addr mapped(const in_addr& v4) {
  in6_addr v6{};
  v6.s6_addr[10] = 0xFF;
  v6.s6_addr[11] = 0xFF;
  std::memcpy(&v6.s6_addr[12], &v4, 4);
  return v6;
}

// Whether this system names the owners of sockets at all. Windows does;
// Wine lists the connections but gives every row pid 0, our own included,
// and each table costs it tens of milliseconds. A table that shows a socket
// of ours without our pid proves that no table here will ever name a
// peer's owner either, so none is asked for again: every answer would be
// "unknown" anyway, and that is what is answered.
std::atomic<bool> owners_unnamed{false};

void learn_from(const Owners& owners) {
  if (owners.ours && *owners.ours != ::GetCurrentProcessId()) owners_unnamed.store(true);
}

Socket loopback_socket() {
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return socket == INVALID_SOCKET ? Socket() : Socket(static_cast<std::intptr_t>(socket));
}

// Asks the system once about a connection of our own, made for the
// purpose on the loopback address: the table row of its connecting end
// must carry our pid. The accepted connections themselves cannot tell
// under Wine, whose table lists established connections only, so a peer
// that has already sent its frame and closed leaves no row of ours behind
// and every such connection would ask all tables again. When the probe
// finds no row the answer is left open and each connection is looked up.
void probe_owner_naming() {
  const Socket listening = loopback_socket();
  const Socket connecting = loopback_socket();
  if (!listening.is_open() || !connecting.is_open()) return;
  const auto listening_handle = static_cast<SOCKET>(listening.native());
  const auto connecting_handle = static_cast<SOCKET>(connecting.native());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  auto* name = reinterpret_cast<sockaddr*>(&address);
  if (::bind(listening_handle, name, sizeof address) != 0 || ::listen(listening_handle, 1) != 0 ||
      ::getsockname(listening_handle, name, &length) != 0 ||
      ::connect(connecting_handle, name, sizeof address) != 0) {
    return;
  }
  sockaddr_in local{};
  int local_length = sizeof local;
  if (::getsockname(connecting_handle, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return;
  // Both ends are ours: the connecting one, found as the "peer" of the
  // listening address, and the one waiting to be accepted.
  const Owners found = owners_v4(local, address);
  for (const auto& pid : {found.peer, found.ours}) learn_from(Owners{.peer = std::nullopt, .ours = pid});
}

DWORD owner_pid(const sockaddr_storage& peer, const sockaddr_storage& local) {
  static const bool probed = (probe_owner_naming(), true);
  (void)probed;
  if (peer.ss_family != local.ss_family || owners_unnamed.load()) return 0;
  Owners owners;
  if (peer.ss_family == AF_INET) {
    const auto& peer4 = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& local4 = reinterpret_cast<const sockaddr_in&>(local);
    owners = owners_v4(peer4, local4);
    // A peer that connected from a dual-stack IPv6 socket may be listed
    // only in the IPv6 table; ask it only when the IPv4 table has no row.
    if (!owners.peer) {
      const Owners v6 =
          owners_v6(mapped(peer4.sin_addr), peer4.sin_port, mapped(local4.sin_addr), local4.sin_port);
      owners.peer = v6.peer;
      if (!owners.ours) owners.ours = v6.ours;
    }
  } else if (peer.ss_family == AF_INET6) {
    const auto& peer6 = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& local6 = reinterpret_cast<const sockaddr_in6&>(local);
    owners = owners_v6(peer6.sin6_addr, peer6.sin6_port, local6.sin6_addr, local6.sin6_port);
  }
  learn_from(owners);
  return owners.peer.value_or(0);
}

// The user SID of a token, in DWORD-aligned storage that holds a TOKEN_USER.
std::optional<std::vector<DWORD>> token_user(HANDLE token) {
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size)) {
    return std::nullopt;
  }
  return buffer;
}

std::optional<std::vector<DWORD>> process_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
  const win32::OwnedHandle owned(token);
  return token_user(token);
}

// A process of our own user at our level or below always lets us see its
// token; one that refuses belongs to someone else (another user, or the
// system). Any other failure (the process has just ended) leaves it unknown.
PeerOwner refused_or_unknown(DWORD error) {
  return error == ERROR_ACCESS_DENIED ? PeerOwner::other_user : PeerOwner::unknown;
}

PeerOwner owner_of_process(DWORD pid) {
  if (pid == 0) return PeerOwner::unknown;  // no owner named: a closed socket, or no row
  if (pid == ::GetCurrentProcessId()) return PeerOwner::same_user;
  const win32::OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return refused_or_unknown(::GetLastError());
  const auto theirs = process_user(process.get());
  if (!theirs) return refused_or_unknown(::GetLastError());
  const auto ours = process_user(::GetCurrentProcess());
  if (!ours) return PeerOwner::unknown;
  const auto* their_user = reinterpret_cast<const TOKEN_USER*>(theirs->data());
  const auto* our_user = reinterpret_cast<const TOKEN_USER*>(ours->data());
  return ::EqualSid(their_user->User.Sid, our_user->User.Sid) ? PeerOwner::same_user : PeerOwner::other_user;
}

std::optional<sockaddr_storage> socket_name(SOCKET socket, bool peer) {
  sockaddr_storage address{};
  int length = sizeof address;
  auto* name = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(socket, name, &length) : ::getsockname(socket, name, &length)) != 0) {
    return std::nullopt;
  }
  return address;
}

}  // namespace

bool accept_unverified_by_default() { return true; }

// The peer's own socket is the row whose local address is the peer's and
// whose remote address is ours; that pair names one connection.
PeerOwner peer_owner(const Socket& connection) {
  const auto socket = static_cast<SOCKET>(connection.native());
  const auto peer = socket_name(socket, true);
  const auto local = socket_name(socket, false);
  if (!peer || !local) return PeerOwner::unknown;
  return owner_of_process(owner_pid(*peer, *local));
}

// Each is asked alone: where the system names owners at all, each answer
// reads the tables afresh.
std::vector<PeerOwner> peer_owners(std::span<const Socket> connections) {
  std::vector<PeerOwner> owners;
  owners.reserve(connections.size());
  for (const Socket& connection : connections) owners.push_back(peer_owner(connection));
  return owners;
}

}  // namespace vell::platform
