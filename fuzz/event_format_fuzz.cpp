// The EVENT lines that the agent acts on, built from what senders chose
// (sender id and body) and from drop-file names. Beyond not crashing: every
// event is exactly one line ending in a line feed and holds no character
// that moves a reader's cursor or splits its lines (C0 controls but TAB,
// DEL, C1 controls, U+2028, U+2029); a body passed on unchanged (relayed)
// has none of them either; an escaped event has its fixed shape,
// no markup of the sender's inside it, and unescapes to exactly what was
// sent; an alarm event comes only from the agent's own TIMED PULSE text;
// and a file-drop event is always relayed unchanged.

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "vell/poll/output.hpp"

namespace {

using vell::fuzz::check;

constexpr std::string_view kMessageOpen = "<EVENT type=\"msg\" from=\"";
constexpr std::string_view kAlarmOpen = "<EVENT type=\"alarm\" target-time=\"";
constexpr std::string_view kEventEnd = "</EVENT>";

// Whether the text holds a character that a terminal or a line reader acts
// on: a C0 control other than TAB (LF and CR included), DEL, a C1 control
// (UTF-8 C2 80 to C2 9F), or U+2028 / U+2029.
bool has_line_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    if (byte == 0xE2 && next == 0x80 && i + 2 < text.size() &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      return true;
    }
  }
  return false;
}

// A numeric reference "&#N;" at the front of `text` for one of the
// characters that escaping writes as a reference: its UTF-8 bytes and the
// reference's length.
std::optional<std::pair<std::string, std::size_t>> numeric_reference(std::string_view text) {
  if (!text.starts_with("&#")) return std::nullopt;
  const auto end = text.find(';');
  if (end == std::string_view::npos || end < 3 || end > 6) return std::nullopt;
  unsigned value = 0;
  for (const char c : text.substr(2, end - 2)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  std::string bytes;
  if (value < 0x20 || value == 0x7F) {
    bytes = std::string(1, static_cast<char>(value));
  } else if (value >= 0x80 && value <= 0x9F) {
    bytes = {'\xC2', static_cast<char>(value)};
  } else if (value == 0x2028 || value == 0x2029) {
    bytes = {'\xE2', '\x80', static_cast<char>(value == 0x2028 ? 0xA8 : 0xA9)};
  } else {
    return std::nullopt;
  }
  return std::pair{bytes, end + 1};
}

// The text an escaped value stands for; nothing when it holds a character
// that escaping must have replaced, or an entity escaping never writes.
std::optional<std::string> unescape(std::string_view text, bool body) {
  constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string out;
  while (!text.empty()) {
    if (body && text.starts_with("<br>")) {
      out += '\n';
      text.remove_prefix(4);
      continue;
    }
    const char c = text.front();
    if (c == '<' || c == '>' || c == '"' || c == '\n') return std::nullopt;
    if (c != '&') {
      out += c;
      text.remove_prefix(1);
      continue;
    }
    if (const auto reference = numeric_reference(text)) {
      out += reference->first;
      text.remove_prefix(reference->second);
      continue;
    }
    bool known = false;
    for (const auto& [entity, character] : kEntities) {
      if (text.starts_with(entity)) {
        out += character;
        text.remove_prefix(entity.size());
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

// Takes the quoted attribute value that `line` opens with, and the quote.
std::optional<std::string> take_attribute(std::string_view& line) {
  const auto quote = line.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  auto value = unescape(line.substr(0, quote), false);
  line.remove_prefix(quote + 1);
  return value;
}

bool take(std::string_view& line, std::string_view expected) {
  if (!line.starts_with(expected)) return false;
  line.remove_prefix(expected.size());
  return true;
}

void check_message_event(std::string_view line, std::string_view reply_to, std::string_view body) {
  check(take(line, kMessageOpen), "an event of unknown form");
  const auto from = take_attribute(line);
  check(from && *from == reply_to, "the from attribute is not the sender id");
  check(take(line, ">") && line.ends_with(kEventEnd), "a message event of the wrong shape");
  line.remove_suffix(kEventEnd.size());
  check(unescape(line, true) == body, "the message event does not carry the body");
}

void check_alarm_event(std::string_view line, std::string_view agent, std::string_view reply_to,
                       std::string_view body) {
  check(reply_to == agent && body.starts_with("TIMED PULSE (target="),
        "an alarm event from someone else's text");
  check(take(line, kAlarmOpen), "an alarm event of the wrong shape");
  const auto target = take_attribute(line);
  check(take(line, " current-time=\""), "an alarm event without its current time");
  const auto fired = take_attribute(line);
  check(target && fired && take(line, ">") && line.ends_with(kEventEnd), "an alarm event of the wrong shape");
  line.remove_suffix(kEventEnd.size());
  const auto message = unescape(line, true);
  check(message.has_value(), "an alarm message with markup inside");
  // TIMED PULSE (target=T;<white space>fired=F)[: ]M
  check(target->find_first_of(";)") == std::string::npos && fired->find(')') == std::string::npos,
        "the stamps run past their delimiters");
  std::string_view rest = body.substr(std::string_view("TIMED PULSE (target=").size());
  check(take(rest, *target) && take(rest, ";"), "the target time is not the body's");
  const auto fired_at = rest.find("fired=" + *fired + ")");
  check(fired_at != std::string_view::npos, "the current time is not the body's");
  rest.remove_prefix(fired_at + std::string_view("fired=)").size() + fired->size());
  if (rest.starts_with(": ")) rest.remove_prefix(2);
  check(rest == *message, "the alarm message is not the rest of the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string agent = input.ConsumeRandomLengthString(32);
  const std::string reply_to = input.ConsumeBool() ? agent : input.ConsumeRandomLengthString(32);
  const std::string body = input.ConsumeRemainingBytesAsString();

  const std::string event = vell::format_event(agent, reply_to, body);
  check(event.ends_with('\n') && event.find('\n') == event.size() - 1,
        "an event that is not exactly one line");
  const std::string_view line(event.data(), event.size() - 1);
  check(!has_line_control(line), "an event with a character that moves the cursor or splits the line");
  if (line == body) {
    check(!has_line_control(body), "a relayed body with a line break or a control");
    check(body.starts_with("<EVENT ") && body.ends_with(kEventEnd), "relayed text that is not an event");
  } else if (line.starts_with(kAlarmOpen)) {
    check_alarm_event(line, agent, reply_to, body);
  } else {
    check_message_event(line, reply_to, body);
  }

  const std::string attr = vell::escape_attr(body);
  check(attr.find_first_of("<>\"") == std::string::npos, "markup left in an attribute value");
  const std::string escaped_body = vell::escape_body(body);
  check(escaped_body.find('\n') == std::string::npos, "a line feed left in an escaped body");
  check(!has_line_control(escaped_body), "a control left in an escaped body");
  check(unescape(escaped_body, true) == body, "the escaped body does not stand for the body");

  // The drop-file event travels to another listener, which must relay it as it is.
  const std::string drop = vell::file_drop_event(agent, reply_to, body);
  check(drop.find_first_of("\r\n") == std::string::npos, "a file-drop event with a line break");
  check(vell::format_event(reply_to, agent, drop) == drop + "\n",
        "a file-drop event was not relayed unchanged");
  return 0;
}
