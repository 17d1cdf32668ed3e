#include "common/text/json_tokens.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

namespace vell {

namespace {

constexpr std::string_view kValueStandIn = "0.5";
constexpr std::string_view kKeyStandIn = R"("\u0000")";

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

struct Token {
  enum class Kind { string, number, structural, other };
  Kind kind = Kind::other;
  TextSpan span;
  // For a string or a number that keeps to JSON's grammar and that the
  // library nevertheless refuses.
  bool unreadable = false;
};

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unsigned nibble = 0;
    if (digit(c)) {
      nibble = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      nibble = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      nibble = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + nibble;
  }
  return value;
}

// The string literal starting at the quote at `begin`. It is unreadable when
// it keeps to the grammar (escapes, no raw control characters, closed) but a
// \u escape of a surrogate half lacks its other half.
Token string_token(std::string_view text, std::size_t begin) {
  bool grammatical = true;
  bool unpaired = false;
  bool after_high_half = false;
  std::size_t i = begin + 1;
  for (;;) {
    if (i >= text.size()) return Token{Token::Kind::string, {begin, text.size()}, false};
    const char c = text[i];
    if (c == '"') break;
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x20) grammatical = false;
      unpaired = unpaired || after_high_half;
      after_high_half = false;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return Token{Token::Kind::string, {begin, text.size()}, false};
    const char escaped = text[i + 1];
    if (escaped != 'u') {
      if (std::string_view(R"("\/bfnrt)").find(escaped) == std::string_view::npos) grammatical = false;
      unpaired = unpaired || after_high_half;
      after_high_half = false;
      i += 2;
      continue;
    }
    const auto unit = hex4(text, i + 2);
    if (!unit) {
      grammatical = false;
      i += 2;
      continue;
    }
    const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
    const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
    if (after_high_half ? !low : low) unpaired = true;
    after_high_half = high;
    i += 6;
  }
  unpaired = unpaired || after_high_half;
  return Token{Token::Kind::string, {begin, i + 1}, grammatical && unpaired};
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool number_grammar(std::string_view number) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < number.size() && digit(number[i])) ++i;
    return i > start;
  };
  if (i < number.size() && number[i] == '-') ++i;
  if (i < number.size() && number[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < number.size() && number[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == number.size();
}

// True for a number that a double cannot hold. Only a number with an
// exponent or with more digits than a double's largest value has can be
// one; a quick conversion settles nearly all of those, and the library
// itself judges the few that convert out of range, because that also covers
// numbers too small to tell from zero, which it reads.
bool beyond_a_double(std::string_view number) {
  if (number.find_first_of("eE") == std::string_view::npos && number.size() <= 300) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc::result_out_of_range) return false;
  return !nlohmann::json::accept(number);
}

// The run of number characters starting at `begin`. It is unreadable when
// it keeps to the grammar but lies beyond a double's range.
Token number_token(std::string_view text, std::size_t begin) {
  std::size_t end = begin;
  while (end < text.size() &&
         (digit(text[end]) || std::string_view("+-.eE").find(text[end]) != std::string_view::npos)) {
    ++end;
  }
  const std::string_view number = text.substr(begin, end - begin);
  const bool unreadable = number_grammar(number) && beyond_a_double(number);
  return Token{Token::Kind::number, {begin, end}, unreadable};
}

// The token at or after `from`, or nothing at the end of the text. Outside
// strings and numbers each character is a token of its own.
std::optional<Token> next_token(std::string_view text, std::size_t from) {
  while (from < text.size() && json_space(text[from])) ++from;
  if (from >= text.size()) return std::nullopt;
  const char c = text[from];
  if (c == '"') return string_token(text, from);
  if (c == '-' || digit(c)) return number_token(text, from);
  const bool structural = std::string_view("[]{},:").find(c) != std::string_view::npos;
  return Token{structural ? Token::Kind::structural : Token::Kind::other, {from, from + 1}, false};
}

bool followed_by_colon(std::string_view text, std::size_t at) {
  while (at < text.size() && json_space(text[at])) ++at;
  return at < text.size() && text[at] == ':';
}

}  // namespace

ReadableJson::ReadableJson(std::string_view text) : original_(text) {
  std::size_t copied = 0;
  for (auto token = next_token(text, 0); token; token = next_token(text, token->span.end)) {
    if (!token->unreadable) continue;
    const bool key = token->kind == Token::Kind::string && followed_by_colon(text, token->span.end);
    text_.append(text.substr(copied, token->span.begin - copied));
    text_.append(key ? kKeyStandIn : kValueStandIn);
    copied = token->span.end;
    replaced_.push_back(token->span);
  }
  if (!replaced_.empty()) text_.append(text.substr(copied));
}

bool ReadableJson::replaced_within(TextSpan span) const {
  // The replaced tokens are in text order and do not overlap.
  const auto first = std::ranges::lower_bound(replaced_, span.begin, {}, &TextSpan::begin);
  return first != replaced_.end() && first->end <= span.end;
}

std::vector<TextSpan> top_level_elements(std::string_view text) {
  std::vector<TextSpan> elements;
  std::optional<TextSpan> current;
  int depth = 0;
  for (auto token = next_token(text, 0); token; token = next_token(text, token->span.end)) {
    const char c = text[token->span.begin];
    const bool structural = token->kind == Token::Kind::structural;
    if (structural && (c == ']' || c == '}') && --depth == 0) {
      if (current) elements.push_back(*current);
      break;
    }
    if (structural && c == ',' && depth == 1) {
      if (current) elements.push_back(*current);
      current.reset();
      continue;
    }
    if (depth == 1 && !current) current = TextSpan{token->span.begin, token->span.begin};
    if (current) current->end = token->span.end;
    if (structural && (c == '[' || c == '{')) ++depth;
  }
  return elements;
}

}  // namespace vell
