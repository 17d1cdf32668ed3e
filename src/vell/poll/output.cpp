#include "vell/poll/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/platform/console.hpp"
#include "common/platform/env.hpp"

namespace vell {

namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view kEventStart = "<EVENT ";
constexpr std::string_view kEventEnd = "</EVENT>";
constexpr std::string_view kPulsePrefix = "TIMED PULSE (";
constexpr std::string_view kTargetKey = "target=";
constexpr std::string_view kFiredKey = "fired=";

// What becomes of line breaks: kept, "<br>" in a body, character references
// in an attribute of an EVENT line.
enum class Breaks { keep, body, attribute };

// The length of a character at the front of `text` that a terminal or a
// line reader would act on (a control other than TAB and the line breaks
// handled apart, DEL, a C1 control, the line and paragraph separators),
// with its code point; 0 for any other character.
std::size_t line_control(std::string_view text, unsigned& code_point) {
  const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned first = byte(0);
  if ((first < 0x20 && first != '\t' && first != '\n' && first != '\r') || first == 0x7F) {
    code_point = first;
    return 1;
  }
  if (first == 0xC2 && text.size() >= 2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    code_point = byte(1);
    return 2;
  }
  if (first == 0xE2 && text.size() >= 3 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) {
    code_point = byte(2) == 0xA8 ? 0x2028 : 0x2029;
    return 3;
  }
  return 0;
}

// Each character maps to a fixed replacement in one pass. That equals the
// ordered passes ("&" first, then "<", ">", '"'): no replacement contains a
// character that a later pass would touch again. Characters that would
// move a reader's cursor or split its lines are written as numeric
// references, so that no sender can overwrite or add a line of the output.
// The bytes that escape_into copies as they are, wherever they stand: all
// but the controls, DEL, the four characters it replaces and the lead bytes
// of the C1 controls and of the line and paragraph separators. Runs of them
// are copied whole; every other byte is looked at as before.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (unsigned byte = 0x20; byte < 0x100; ++byte) plain[byte] = true;
  for (const unsigned byte :
       {unsigned{'&'}, unsigned{'<'}, unsigned{'>'}, unsigned{'"'}, 0x7Fu, 0xC2u, 0xE2u}) {
    plain[byte] = false;
  }
  return plain;
}();

void escape_into(std::string& escaped, std::string_view text, Breaks breaks) {
  escaped.reserve(escaped.size() + text.size());
  while (!text.empty()) {
    const auto first_special = std::find_if(
        text.begin(), text.end(), [](char c) { return !kPlainBytes[static_cast<unsigned char>(c)]; });
    const auto plain = static_cast<std::size_t>(first_special - text.begin());
    escaped.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    unsigned code_point = 0;
    if (const std::size_t length = line_control(text, code_point); length > 0) {
      escaped += fmt::format("&#{};", code_point);
      text.remove_prefix(length);
      continue;
    }
    const char c = text.front();
    text.remove_prefix(1);
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\n':
        escaped += breaks == Breaks::body ? "<br>" : breaks == Breaks::attribute ? "&#10;" : "\n";
        break;
      case '\r': escaped += breaks == Breaks::keep ? "\r" : "&#13;"; break;
      default: escaped += c;
    }
  }
}

std::string escape(std::string_view text, Breaks breaks) {
  std::string escaped;
  escape_into(escaped, text, breaks);
  return escaped;
}

// Attribute values inside an EVENT line. A line break kept raw there would
// end the line early and let the rest pass for a line of its own, so line
// breaks become character references; all else is escape_attr.
std::string event_attr(std::string_view text) { return escape(text, Breaks::attribute); }

// A relayed event is passed on unchanged only while it is one line with no
// character that moves a reader's cursor; any other text is escaped like an
// ordinary body, so that no sender can put lines of its own into the
// agent's output.
bool is_relayed_event(std::string_view body) {
  if (!body.starts_with(kEventStart) || !body.ends_with(kEventEnd)) return false;
  for (std::string_view rest = body; !rest.empty(); rest.remove_prefix(1)) {
    unsigned code_point = 0;
    if (rest.front() == '\n' || rest.front() == '\r' || line_control(rest, code_point) > 0) return false;
  }
  return true;
}

// The UTF-8 forms of the Unicode White_Space characters.
constexpr std::string_view kUnicodeSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim_leading_space(std::string_view text) {
  for (;;) {
    // Each of them begins with a byte up to the space or from 0xC2 on.
    if (text.empty()) return text;
    const auto first = static_cast<unsigned char>(text.front());
    if (first > ' ' && first < 0xC2) return text;
    const auto* space = std::ranges::find_if(
        kUnicodeSpaces, [text](std::string_view candidate) { return text.starts_with(candidate); });
    if (space == std::ranges::end(kUnicodeSpaces)) return text;
    text.remove_prefix(space->size());
  }
}

struct AlarmBody {
  std::string_view target;
  std::string_view fired;
  std::string_view message;
};

// "TIMED PULSE (target=T; fired=F): M", as alarm firing writes it; nothing
// for any text that does not follow that shape.
std::optional<AlarmBody> parse_alarm_body(std::string_view body) {
  if (!body.starts_with(kPulsePrefix)) return std::nullopt;
  const std::string_view inner = body.substr(kPulsePrefix.size());
  const std::size_t close = inner.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view stamps = inner.substr(0, close);
  std::string_view message = inner.substr(close + 1);
  if (message.starts_with(": ")) message.remove_prefix(2);

  if (!stamps.starts_with(kTargetKey)) return std::nullopt;
  stamps.remove_prefix(kTargetKey.size());
  const std::size_t semicolon = stamps.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const std::string_view target = stamps.substr(0, semicolon);
  std::string_view fired = trim_leading_space(stamps.substr(semicolon + 1));
  if (!fired.starts_with(kFiredKey)) return std::nullopt;
  fired.remove_prefix(kFiredKey.size());
  return AlarmBody{target, fired, message};
}

}  // namespace

std::string escape_attr(std::string_view text) { return escape(text, Breaks::keep); }

std::string escape_body(std::string_view text) { return escape(text, Breaks::body); }

std::string format_event(std::string_view agent_id, std::string_view reply_to, std::string_view body) {
  std::string line;
  append_event(line, agent_id, reply_to, body);
  return line;
}

void append_event(std::string& out, std::string_view agent_id, std::string_view reply_to,
                  std::string_view body) {
  // The body is escaped straight into `out`: a large message is held once
  // more here, not three times (escaped, formatted, appended).
  if (is_relayed_event(body)) {
    out.append(body).append("\n");
    return;
  }
  if (reply_to == agent_id) {
    if (const auto alarm = parse_alarm_body(body)) {
      out += "<EVENT type=\"alarm\" target-time=\"";
      escape_into(out, alarm->target, Breaks::attribute);
      out += "\" current-time=\"";
      escape_into(out, alarm->fired, Breaks::attribute);
      out += "\">";
      escape_into(out, alarm->message, Breaks::body);
      out += "</EVENT>\n";
      return;
    }
  }
  out += "<EVENT type=\"msg\" from=\"";
  escape_into(out, reply_to, Breaks::attribute);
  out += "\">";
  escape_into(out, body, Breaks::body);
  out += "</EVENT>\n";
}

std::string format_info_line(std::string_view icon, std::string_view text) {
  return format_info_line(icon, text, true);
}

std::string format_error_line(std::string_view text) { return format_error_line(text, true); }

std::string format_info_line(std::string_view icon, std::string_view text, bool colour) {
  if (!colour) return fmt::format("{} {}\n", icon, text);
  return fmt::format("{}{} {}{}\n", kCyan, icon, text, kReset);
}

std::string format_error_line(std::string_view text, bool colour) {
  if (!colour) return fmt::format("{} {}\n", kWarningSign, text);
  return fmt::format("{}{} {}{}\n", kRed, kWarningSign, text, kReset);
}

std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view agent_id) {
  // Line breaks are referenced, not kept, so that the receiver still sees
  // a one-line event and relays it.
  return fmt::format("<EVENT type=\"file_drop\" kind=\"{}\" path=\"{}\" from=\"{}\"></EVENT>",
                     event_attr(kind), event_attr(path), event_attr(agent_id));
}

bool print_event(std::string_view agent_id, std::string_view reply_to, std::string_view body) {
  return platform::write_stream(platform::Stream::output, format_event(agent_id, reply_to, body));
}

void print_info_line(std::string_view icon, std::string_view text) {
  platform::write_stream(platform::Stream::error, format_info_line(icon, text, colour_enabled()));
}

void print_error_line(std::string_view text) {
  platform::write_stream(platform::Stream::error, format_error_line(text, colour_enabled()));
}

void print_plain_error(std::string_view line) { platform::write_stream(platform::Stream::error, line); }

bool print_plain_output_checked(std::string_view lines) {
  return platform::write_stream(platform::Stream::output, lines);
}

void print_plain_output(std::string_view line) { platform::write_stream(platform::Stream::output, line); }

bool trace_enabled() {
  const auto value = platform::get_env("QUV_TRACE");
  return value && !value->empty() && *value != "0";
}

bool colour_enabled() {
  const auto value = platform::get_env("NO_COLOR");
  return !value || value->empty();
}

}  // namespace vell
