#pragma once
// How the relay names things on the server and what a message looks like
// there. Agent ids and home names are any UTF-8 text, while subjects,
// consumer names and keys allow only a few characters, so they travel hex
// encoded. Pure functions, tested on every platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell::relay {

inline constexpr std::string_view kStreamName = "VELL_MESSAGES";
inline constexpr std::string_view kSubjectPrefix = "vell.msg.";
inline constexpr std::string_view kPresenceBucket = "vell_presence";

// Lower-case hex of the bytes; the inverse gives nothing for other text.
[[nodiscard]] std::string hex_encode(std::string_view bytes);
[[nodiscard]] std::optional<std::string> hex_decode(std::string_view hex);

// The subject that carries an agent's messages, and the name of the
// durable consumer that takes them out of the stream.
[[nodiscard]] std::string agent_subject(std::string_view agent_id);
[[nodiscard]] std::string agent_consumer(std::string_view agent_id);

// The presence key of an agent listening in a home, and its inverse.
struct PresenceKey {
  std::string agent_id;
  std::string home;
  bool operator==(const PresenceKey&) const = default;
};
[[nodiscard]] std::string presence_key(std::string_view agent_id, std::string_view home);
[[nodiscard]] std::optional<PresenceKey> parse_presence_key(std::string_view key);

// The id under which the server de-duplicates a message: the same spool row
// of the same home always gets the same id, so a publish repeated after a
// crash is dropped as a duplicate. `created_at` tells apart rows of a spool
// file that was deleted and made anew, whose ids start again at 1.
[[nodiscard]] std::string message_id(std::string_view home, std::string_view agent_id, std::int64_t row_id,
                                     std::int64_t created_at);

// One message in the stream.
struct Envelope {
  std::string to_id;
  std::string from_id;
  std::string body;
  std::string origin;  // the home that published it
  bool operator==(const Envelope&) const = default;
};
[[nodiscard]] std::string encode_envelope(const Envelope& envelope);
// Nothing for anything but a JSON object with the four texts.
[[nodiscard]] std::optional<Envelope> decode_envelope(std::string_view payload);

}  // namespace vell::relay
