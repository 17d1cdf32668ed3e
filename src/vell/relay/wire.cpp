/*
 * Converts agent ids, home names and messages to and from the texts used on the server. Names go
 * through hex_encode, whose output holds only 0-9 and a-f, so the '.' and '_' put between the
 * parts cannot come from a name. The decoding functions return nothing on malformed input instead
 * of throwing, and no function keeps state.
 */
#include "vell/relay/wire.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vell::relay {

namespace {

// Capitals are refused, so each byte has exactly one accepted spelling and two different keys
// cannot decode to the same name.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be signed, and a UTF-8 byte such as 0xC3 would then give a negative index.
    // As unsigned it splits into 12 and 3, written "c3".
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "6f" this is 6 * 16 + 15 = 111, the letter 'o'.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string agent_subject(std::string_view agent_id) {
  return std::string(kSubjectPrefix) + hex_encode(agent_id);
}

std::string agent_consumer(std::string_view agent_id) { return "in_" + hex_encode(agent_id); }

std::string presence_key(std::string_view agent_id, std::string_view home) {
  return hex_encode(agent_id) + "." + hex_encode(home);
}

std::optional<PresenceKey> parse_presence_key(std::string_view key) {
  const std::size_t dot = key.find('.');
  // Neither part may be empty. "626f62.677075" gives agent "bob" and home "gpu"; a second dot
  // would fall into the home part, where hex_decode refuses it.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size()) return std::nullopt;
  auto agent = hex_decode(key.substr(0, dot));
  auto home = hex_decode(key.substr(dot + 1));
  if (!agent || !home) return std::nullopt;
  return PresenceKey{.agent_id = std::move(*agent), .home = std::move(*home)};
}

std::string message_id(std::string_view home, std::string_view agent_id, std::int64_t row_id,
                       std::int64_t created_at) {
  return fmt::format("{}.{}.{}.{}", hex_encode(home), hex_encode(agent_id), row_id, created_at);
}

std::string encode_envelope(const Envelope& envelope) {
  const nlohmann::ordered_json json = {{"to", envelope.to_id},
                                       {"from", envelope.from_id},
                                       {"body", envelope.body},
                                       {"origin", envelope.origin}};
  // Invalid UTF-8 in a text is replaced by U+FFFD; the default handler would throw.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Envelope> decode_envelope(std::string_view payload) {
  // With exceptions off, bad JSON gives a discarded value, which is no object and so is refused by
  // the next line. Extra fields in an object are ignored.
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  Envelope envelope;
  const std::pair<const char*, std::string*> fields[] = {{"to", &envelope.to_id},
                                                         {"from", &envelope.from_id},
                                                         {"body", &envelope.body},
                                                         {"origin", &envelope.origin}};
  for (const auto& [name, target] : fields) {
    const auto found = json.find(name);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    *target = found->get<std::string>();
  }
  return envelope;
}

}  // namespace vell::relay
