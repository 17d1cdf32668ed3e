#include "common/transport/delivery.hpp"

#include <charconv>
#include <filesystem>
#include <string>

#include "common/platform/process.hpp"
#include "common/platform/socket.hpp"
#include "common/spool/spool.hpp"
#include "common/transport/frame.hpp"
#include "common/vellery/agent_id.hpp"
#include "common/vellery/home.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

bool all_of_kind(std::string_view text, bool (*kind)(char)) {
  for (const char c : text) {
    if (!kind(c)) return false;
  }
  return !text.empty();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
  if (!all_of_kind(text, is_digit)) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Four dotted decimal octets; a leading zero is refused, as it would read as octal elsewhere.
bool valid_ipv4(std::string_view text) {
  for (int octet = 0; octet < 4; ++octet) {
    const std::size_t dot = text.find('.');
    if ((octet < 3) == (dot == std::string_view::npos)) return false;
    const std::string_view part = text.substr(0, dot);
    const auto value = parse_decimal<unsigned>(part);
    if (!value || *value > 255 || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

// Colon-separated groups of up to four hex digits, at most one "::", and
// optionally a dotted IPv4 tail standing for the last two groups.
bool valid_ipv6(std::string_view text) {
  std::size_t groups = 0;
  bool compressed = false;
  std::size_t at = 0;
  if (text.starts_with("::")) {
    compressed = true;
    at = 2;
  }
  while (at < text.size()) {
    const std::size_t colon = text.find(':', at);
    const std::string_view group = text.substr(at, colon - at);
    if (group.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || !valid_ipv4(group)) return false;
      groups += 2;
      break;
    }
    if (group.size() > 4 || !all_of_kind(group, is_hex_digit)) return false;
    ++groups;
    if (colon == std::string_view::npos) break;
    if (text.substr(colon).starts_with("::")) {
      if (compressed) return false;
      compressed = true;
      at = colon + 2;
    } else {
      at = colon + 1;
      if (at == text.size()) return false;
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

// A row whose listener did not answer is stale once its process is gone.
// Without a process id nothing can be judged, so the row stays; and only
// the row that was looked up goes, not one a new listener wrote meanwhile.
void forget_if_gone(std::string_view to_id, std::string_view address, const fs::path& vellery) {
  const auto pid = lookup_pid(to_id, vellery);
  if (pid && !platform::process_alive(*pid)) (void)unregister_agent_row(to_id, *pid, address, vellery);
}

bool deliver_live(std::string_view to_id, std::string_view from_id, std::string_view body,
                  const fs::path& vellery) {
  const auto address_text = lookup_address(to_id, vellery);
  if (!address_text) return false;
  const auto address = parse_socket_address(*address_text);
  if (!address) return false;
  auto connection = platform::connect_with_timeout(*address, kConnectTimeout);
  if (!connection) {
    forget_if_gone(to_id, *address_text, vellery);
    return false;
  }
  const auto connected = std::chrono::steady_clock::now();
  // Nothing is ever read on the sending side, so the read deadline is moot.
  SocketStream stream(*connection, connected, connected + kWriteTimeout);
  const bool confirmed =
      write_frame(stream, from_id, body).has_value() &&
      platform::wait_for_peer_end(*connection, connected + kConfirmTimeout) == platform::PeerEnd::orderly;
  // A listener closes in order only once it has printed or stored the
  // frame. Any other end leaves the message to the spool, and the reset
  // tells a listener that has not taken the frame yet to drop it.
  if (!confirmed) platform::reset_connection(*connection);
  return confirmed;
}

}  // namespace

std::optional<platform::SocketAddress> parse_socket_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (!valid_ipv6(host)) return std::nullopt;
    return platform::SocketAddress{.host = std::string(host), .port = *port, .ipv6 = true};
  }
  if (!valid_ipv4(host)) return std::nullopt;
  return platform::SocketAddress{.host = std::string(host), .port = *port, .ipv6 = false};
}

DeliveryOutcome deliver_message_with_outcome(std::string_view to_id, std::string_view from_id,
                                             std::string_view body, std::string* spool_error) {
  // The id names the recipient's spool directory, so an unusable one must
  // not reach the file system, nor the network on its behalf.
  if (!valid_agent_id(to_id)) return DeliveryOutcome::dropped;
  return deliver_message_with_outcome(to_id, from_id, body, vellery_dir(), spool_error);
}

DeliveryOutcome deliver_message_with_outcome(std::string_view to_id, std::string_view from_id,
                                             std::string_view body, const fs::path& vellery,
                                             std::string* spool_error) {
  if (!valid_agent_id(to_id)) return DeliveryOutcome::dropped;
  if (deliver_live(to_id, from_id, body, vellery)) return DeliveryOutcome::delivered_live;
  if (auto stored = spool_message(to_id, from_id, body, vellery); !stored) {
    if (spool_error != nullptr) *spool_error = stored.error().display();
    return DeliveryOutcome::failed;
  }
  return DeliveryOutcome::spooled;
}

void deliver_message(std::string_view to_id, std::string_view from_id, std::string_view body) {
  (void)deliver_message_with_outcome(to_id, from_id, body);
}

}  // namespace vell
