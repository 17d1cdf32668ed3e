/*
 * Checks, repairs and builds UTF-8, and carries file names between UTF-8 and the platform's native
 * form. Checking and repairing both step through the bytes with valid_prefix, so they agree on
 * what is well formed; wide names go through the UTF-16 decoder and append_utf8 instead. The
 * overloads of native_to_utf8 hide which route a platform needs and report replacements in a flag,
 * which the strict conversion turns into an empty result.
 */
#include "common/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vell {

namespace {

// Length of the sequence that starts at `lead`, or 0 for a byte that cannot
// start one.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, which is why valid_prefix tests just
  // lengths 3 and 4 for them.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Length of the well-formed sequence at the start of `bytes`, or 0.
std::size_t valid_prefix(std::string_view bytes) {
  // Reads the first byte unchecked, so `bytes` must not be empty; both callers see to that.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const int length = sequence_length(lead);
  if (length == 0 || bytes.size() < static_cast<std::size_t>(length)) return 0;
  // The mask keeps the lead's payload bits: for length 3 it is 0x0F, so 0xE2 gives 2, and 0xE2
  // 0x82 0xAC ends as 0x20AC.
  std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return static_cast<std::size_t>(length);
}

template <typename Char>
std::string utf16_to_utf8_lossy(std::basic_string_view<Char> text, bool* replaced = nullptr) {
  std::string out;
  auto put = [&out](std::uint32_t code) { append_utf8(out, code); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(text[i]);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool paired = high && i + 1 < text.size() && static_cast<std::uint32_t>(text[i + 1]) >= 0xDC00 &&
                        static_cast<std::uint32_t>(text[i + 1]) <= 0xDFFF;
    if (paired) {
      // Each half carries ten bits above 0x10000: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      put(0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00));
      // The low half is used up; left in place, it would count as unpaired and add a U+FFFD.
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      put(0xFFFD);
      if (replaced != nullptr) *replaced = true;
    } else {
      put(unit);
    }
  }
  return out;
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII, which most texts are, go eight bytes at a time.
    while (bytes.size() >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data(), sizeof word);
      // A set top bit in any of the eight bytes ends the run, whatever the byte order;
      // valid_prefix then takes one sequence before the fast loop is tried again.
      if ((word & 0x8080808080808080ULL) != 0) break;
      bytes.remove_prefix(sizeof word);
    }
    // The fast loop may have used up the text exactly.
    if (bytes.empty()) break;
    const std::size_t length = valid_prefix(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = valid_prefix(bytes);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and the continuation bytes that follow it.
      std::size_t skip = 1;
      // At most four bytes go at once, the longest sequence there is. A cut-off 0xE2 0x82 before
      // "A" becomes one U+FFFD, and the "A" survives.
      while (skip < bytes.size() && skip < 4 && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80)
        ++skip;
      bytes.remove_prefix(skip);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // char8_t marks the text as UTF-8; from plain char the path would assume the platform's narrow
  // encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

namespace {

// A native name as UTF-8, noting whether anything had to be replaced.
[[maybe_unused]] std::string native_to_utf8(std::string_view native, bool& replaced) {
  replaced = !valid_utf8(native);
  return replaced ? lossy_utf8(native) : std::string(native);
}

// Chosen where native names are wide, as on Windows. It sets the flag but never clears it, so
// callers must start it at false.
[[maybe_unused]] std::string native_to_utf8(std::wstring_view native, bool& replaced) {
  return utf16_to_utf8_lossy(native, &replaced);
}

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
  bool replaced = false;
  return native_to_utf8(path.native(), replaced);
}

std::optional<std::string> path_to_utf8_strict(const std::filesystem::path& path) {
  bool replaced = false;
  std::string text = native_to_utf8(path.native(), replaced);
  if (replaced) return std::nullopt;
  return text;
}

}  // namespace vell
