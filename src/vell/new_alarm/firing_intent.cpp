/*
 * Turns a firing's intent into JSON text and back, and identifies the leading elements of a pulse
 * array by their count and digest. On the way out, write_intent has intent_text build the text and
 * puts it on disk; on the way in, read_intent passes the file's text to parse_intent, which
 * rebuilds the struct through intent_from. A digest may be taken from entries and later compared
 * with parsed JSON, so add_entry and add_element must feed the same bytes for the same element. No
 * state is kept between calls and no lock is taken here.
 */
#include "vell/new_alarm/firing_intent.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

#include "common/platform/fs.hpp"
#include "common/text/json_string.hpp"
#include "common/text/utf8.hpp"
#include "vell/new_alarm/pulse_digest.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

// The longest value, -9223372036854775808, takes 20 characters, so the buffer always suffices and
// the error code needs no check.
void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler would
// throw there.
void add_element(ElementDigest& digest, const OrderedJson& element) {
  digest.add(element.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// An entry as write_pulse_file writes it, in its compact text: written
// straight out, the dump giving the same bytes for a UTF-8 message.
void add_entry(ElementDigest& digest, const PulseEntry& entry, std::string& compact) {
  // Only the dump knows how invalid bytes are replaced, so such a message takes the slower path.
  // Otherwise epoch 5 with message "hi" is hashed as {"epoch":5,"message":"hi"}.
  if (!valid_utf8(entry.message)) {
    add_element(digest, OrderedJson{{"epoch", entry.epoch}, {"message", entry.message}});
    return;
  }
  compact.assign("{\"epoch\":");
  append_integer(compact, entry.epoch);
  compact += ",\"message\":";
  append_json_string(compact, entry.message);
  compact += '}';
  digest.add(compact);
}

// A JSON string as the library's dump writes it; false for a text that is
// not UTF-8, which the dump refuses too.
bool append_string(std::string& out, std::string_view text) {
  if (!valid_utf8(text)) return false;
  append_json_string(out, text);
  return true;
}

// The digest goes out as a string of 16 hex digits, the type prefix_from insists on: count 2 and
// digest 0xab give {"count":2,"digest":"00000000000000ab"}.
void append_prefix(std::string& out, const PulsePrefix& prefix) {
  fmt::format_to(std::back_inserter(out), "{{\"count\":{},\"digest\":\"{:016x}\"}}", prefix.count,
                 prefix.digest);
}

std::optional<PulsePrefix> prefix_from(const OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  const auto count = value.find("count");
  const auto digest = value.find("digest");
  if (count == value.end() || !count->is_number_unsigned() || digest == value.end() || !digest->is_string()) {
    return std::nullopt;
  }
  const std::string text = digest->get<std::string>();
  char* end = nullptr;
  const std::uint64_t parsed = std::strtoull(text.c_str(), &end, 16);
  // strtoull stops at the first character it can't use, so anything left over refuses the text. An
  // empty string leaves nothing over and needs its own test.
  if (text.empty() || *end != '\0') return std::nullopt;
  return PulsePrefix{.count = count->get<std::size_t>(), .digest = parsed};
}

// A missing or malformed "spool_after" or "before" merely reads as absent, while "after" and
// "alarms" are required. One malformed alarm refuses the whole intent, so a partial list is never
// returned.
std::optional<FiringIntent> intent_from(const OrderedJson& json) {
  if (!json.is_object()) return std::nullopt;
  FiringIntent intent;
  const auto spool_after = json.find("spool_after");
  if (spool_after != json.end() && spool_after->is_number_integer()) {
    intent.spool_after = spool_after->get<std::int64_t>();
  }
  const auto before = json.find("before");
  if (before != json.end()) intent.before = prefix_from(*before);
  const auto after = json.find("after");
  if (after == json.end()) return std::nullopt;
  const auto after_prefix = prefix_from(*after);
  if (!after_prefix) return std::nullopt;
  intent.after = *after_prefix;
  const auto alarms = json.find("alarms");
  if (alarms == json.end() || !alarms->is_array()) return std::nullopt;
  for (const auto& alarm : *alarms) {
    const auto epoch = alarm.find("epoch");
    const auto message = alarm.find("message");
    const auto body = alarm.find("body");
    // On a value that is no object, find gives end(), so the lookups above may come first;
    // is_object is still tested before an iterator is dereferenced. The "body" key must be present
    // even when its value is null.
    if (!alarm.is_object() || epoch == alarm.end() || !epoch->is_number_integer() || message == alarm.end() ||
        !message->is_string() || body == alarm.end() || !(body->is_string() || body->is_null())) {
      return std::nullopt;
    }
    IntentAlarm read{.entry = {epoch->get<std::int64_t>(), message->get<std::string>()},
                     .body = std::nullopt};
    if (body->is_string()) read.body = body->get<std::string>();
    intent.alarms.push_back(std::move(read));
  }
  return intent;
}

}  // namespace

// Written straight into one string: a firing at
// start-up may carry thousands of alarms, and building a JSON tree of them
// to dump it cost a fifth of such a start-up.
std::optional<std::string> intent_text(const FiringIntent& intent) {
  // Only an estimate to spare reallocations: two alarms with 10-byte messages and no bodies
  // reserve 160 + 2 * 74 = 308 bytes. Escapes may need more, and the string then grows.
  std::size_t size = 160;
  for (const auto& alarm : intent.alarms)
    size += 64 + alarm.entry.message.size() + (alarm.body ? alarm.body->size() : 0);
  std::string out;
  out.reserve(size);
  out += "{\"spool_after\":";
  if (intent.spool_after) {
    fmt::format_to(std::back_inserter(out), "{}", *intent.spool_after);
  } else {
    out += "null";
  }
  out += ",\"before\":";
  if (intent.before) {
    append_prefix(out, *intent.before);
  } else {
    out += "null";
  }
  out += ",\"after\":";
  append_prefix(out, intent.after);
  out += ",\"alarms\":[";
  for (std::size_t i = 0; i < intent.alarms.size(); ++i) {
    const IntentAlarm& alarm = intent.alarms[i];
    if (i > 0) out += ',';
    out += "{\"epoch\":";
    append_integer(out, alarm.entry.epoch);
    out += ",\"message\":";
    // One text that is not UTF-8 gives up the whole intent instead of leaving that alarm out.
    if (!append_string(out, alarm.entry.message)) return std::nullopt;
    out += ",\"body\":";
    if (!alarm.body) {
      out += "null";
    } else if (!append_string(out, *alarm.body)) {
      return std::nullopt;
    }
    out += '}';
  }
  out += "]}";
  return out;
}

fs::path intent_path(const fs::path& pulse_file) {
  // Appending with += adds no separator, so "a.json" becomes "a.json.firing" in the same
  // directory.
  fs::path path = pulse_file;
  path += ".firing";
  return path;
}

PulsePrefix prefix_of(const OrderedJson& array) {
  ElementDigest digest;
  for (const auto& element : array) add_element(digest, element);
  return PulsePrefix{.count = array.size(), .digest = digest.value()};
}

// Equals the digest of the parsed file only if each element there holds just "epoch" and
// "message", in that order.
PulsePrefix prefix_of(std::span<const PulseEntry> entries) {
  ElementDigest digest;
  std::string compact;
  for (const auto& entry : entries) add_entry(digest, entry, compact);
  return PulsePrefix{.count = entries.size(), .digest = digest.value()};
}

// Elements beyond the prefix are ignored: a prefix of 3 is checked against the first 3 of 5
// elements, and an array of 2 fails before any hashing.
bool starts_with(const OrderedJson& array, const PulsePrefix& prefix) {
  if (!array.is_array() || array.size() < prefix.count) return false;
  ElementDigest digest;
  for (std::size_t i = 0; i < prefix.count; ++i) add_element(digest, array[i]);
  return digest.value() == prefix.digest;
}

bool write_intent(const fs::path& path, const FiringIntent& intent) {
  const auto text = intent_text(intent);
  // Returns before touching the disk, so an intent already at the path stays as it was.
  if (!text) return false;
  fs::path temporary = path;
  temporary += ".tmp";
  // Synced before the rename, so that the name never stands for less than
  // the whole text; the rename is synced in turn, so that the intent is on
  // disk before the spool commit that it speaks for.
  if (!platform::write_file_synced(temporary, *text)) {
    platform::remove_file(temporary);
    return false;
  }
  if (!platform::replace_file_durably(temporary, path)) {
    platform::remove_file(temporary);
    return false;
  }
  return true;
}

std::optional<FiringIntent> parse_intent(std::string_view text) {
  try {
    // Catches the library's base exception, which covers both malformed JSON and a value of the
    // wrong type.
    return intent_from(OrderedJson::parse(text));
  } catch (const OrderedJson::exception&) {
    return std::nullopt;
  }
}

// A file whose text is no intent gives the same result as a missing one; the caller can't tell
// them apart.
std::optional<FiringIntent> read_intent(const fs::path& path) {
  const auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return parse_intent(*text);
}

void remove_intent(const fs::path& path) { platform::remove_file(path); }

}  // namespace vell
