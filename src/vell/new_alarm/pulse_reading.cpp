#include "vell/new_alarm/pulse_reading.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "common/text/json_string.hpp"
#include "common/text/utf8.hpp"
#include "vell/new_alarm/pulse_digest.hpp"
#include "vell/new_alarm/pulse_json.hpp"

namespace vell {

namespace {

// One member of a flat object: its key decoded, and what entries_of looks
// at of its value: a string decoded, an integer as its number.
struct Member {
  enum class Kind { string, integer, other };
  std::string key;
  Kind kind = Kind::other;
  std::string text;  // decoded, for a string
  std::int64_t number = 0;
};

// Reads the layout the writers produce and gives up, without judging, on
// anything else: the caller then hands the text to the JSON library, which
// decides. So whatever this reads, the library reads the same way.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  std::optional<PulseReading> read() {
    PulseReading reading;
    ElementDigest digest;
    skip_blanks();
    if (!take('[')) return std::nullopt;
    skip_blanks();
    if (!take(']')) {
      do {
        skip_blanks();
        if (!object()) return std::nullopt;
        digest.add(compact_);
        ++reading.shape.count;
        add_entry(reading.entries);
        skip_blanks();
      } while (take(','));
      if (!take(']')) return std::nullopt;
    }
    skip_blanks();
    if (at_ != text_.size()) return std::nullopt;
    reading.shape.digest = digest.value();
    return reading;
  }

 private:
  bool more() const { return at_ < text_.size(); }
  char peek() const { return text_[at_]; }

  bool take(char c) {
    if (!more() || peek() != c) return false;
    ++at_;
    return true;
  }

  void skip_blanks() {
    // Anything above a blank ends the run at once.
    while (more() && static_cast<unsigned char>(peek()) <= ' ' &&
           (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t')) {
      ++at_;
    }
  }

  // One object into `members_` (their buffers kept from the last one) and
  // its compact text into `compact_`.
  bool object() {
    if (!take('{')) return false;
    used_ = 0;
    compact_.assign(1, '{');
    skip_blanks();
    if (!take('}')) {
      do {
        if (!member()) return false;
      } while (take(','));
      if (!take('}')) return false;
    }
    compact_ += '}';
    return true;
  }

  // One key and its value, and the blanks after them.
  bool member() {
    skip_blanks();
    if (used_ == members_.size()) members_.emplace_back();
    Member& member = members_[used_];
    if (!string(member.key)) return false;
    for (std::size_t i = 0; i < used_; ++i) {
      if (members_[i].key == member.key) return false;  // the library's own rule for a repeated key decides
    }
    ++used_;
    if (used_ > 1) compact_ += ',';
    append_string(member.key);
    compact_ += ':';
    skip_blanks();
    if (!take(':')) return false;
    skip_blanks();
    if (!value(member)) return false;
    skip_blanks();
    return true;
  }

  bool value(Member& member) {
    if (!more()) return false;
    member.kind = Member::Kind::other;
    const char c = peek();
    if (c == '"') {
      if (!string(member.text)) return false;
      member.kind = Member::Kind::string;
      append_string(member.text);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return integer(member);
    for (const std::string_view literal : {"true", "false", "null"}) {
      if (text_.substr(at_, literal.size()) == literal) {
        at_ += literal.size();
        compact_ += literal;
        return true;
      }
    }
    return false;
  }

  // -?(0|[1-9][0-9]*) with at most 18 digits, so that it is a signed 64-bit
  // integer whatever the digits; a fraction or an exponent is not read here.
  bool integer(Member& member) {
    const bool negative = take('-');
    const std::size_t digits_begin = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    const std::size_t digits = at_ - digits_begin;
    if (digits == 0 || digits > 18 || (digits > 1 && text_[digits_begin] == '0')) return false;
    if (more() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
    std::int64_t number = 0;
    for (std::size_t i = digits_begin; i < at_; ++i) number = number * 10 + (text_[i] - '0');
    member.number = negative ? -number : number;
    member.kind = Member::Kind::integer;
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, member.number);
    compact_.append(buffer, written.ptr);
    return true;
  }

  // A JSON string, decoded into `out`; `plain_` tells whether it held no
  // escape, and then `out` is its text as it stands between the quotes.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    plain_ = true;
    std::size_t run = at_;
    while (more()) {
      const auto byte = static_cast<unsigned char>(peek());
      if (byte == '"') {
        out.append(text_, run, at_ - run);
        ++at_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte == '\\') {
        plain_ = false;
        out.append(text_, run, at_ - run);
        ++at_;
        if (!escape(out)) return false;
        run = at_;
        continue;
      }
      ++at_;
    }
    return false;
  }

  // The string just read as the dump writes it: one without escapes holds
  // no quote, backslash or control character, so it goes in as it stood.
  void append_string(const std::string& decoded) {
    if (!plain_) {
      append_json_string(compact_, decoded);
      return;
    }
    compact_ += '"';
    compact_ += decoded;
    compact_ += '"';
  }

  bool escape(std::string& out) {
    if (!more()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    auto unit = hex4();
    if (!unit) return false;
    std::uint32_t code = *unit;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // unpaired: the library's stand-in rule decides
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!take('\\') || !take('u')) return false;
      const auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return unit;
  }

  // The entry of the object just read, by entries_of's rule.
  void add_entry(std::vector<PulseEntry>& entries) const {
    const Member* epoch = nullptr;
    const Member* message = nullptr;
    for (std::size_t i = 0; i < used_; ++i) {
      if (members_[i].key == "epoch") epoch = &members_[i];
      if (members_[i].key == "message") message = &members_[i];
    }
    if (epoch == nullptr || message == nullptr || epoch->kind != Member::Kind::integer ||
        message->kind != Member::Kind::string) {
      return;
    }
    entries.push_back(PulseEntry{epoch->number, message->text});
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Member> members_;
  std::size_t used_ = 0;
  std::string compact_;
  bool plain_ = true;
};

}  // namespace

std::optional<PulseReading> read_plain_pulse_text(std::string_view text) {
  // The library refuses a byte-order mark, a raw NUL and text that is not
  // UTF-8; the reader copies bytes through unchecked, so it leaves those to it.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos || !valid_utf8(text)) {
    return std::nullopt;
  }
  return PlainReader(text).read();
}

std::optional<PulseReading> read_pulse_text(std::string_view text) {
  if (auto plain = read_plain_pulse_text(text)) return plain;
  const auto array = parse_pulse_array(text);
  if (!array) return std::nullopt;
  return PulseReading{.entries = entries_of(*array), .shape = prefix_of(*array)};
}

}  // namespace vell
