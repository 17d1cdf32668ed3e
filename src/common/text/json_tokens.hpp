#pragma once
// JSON text as tokens, for the two things the JSON library cannot do for
// the readers of the agent's files: read past a number beyond the range of
// a double (1e400) or a string holding an unpaired surrogate escape
// ("\udc00"), both of which are JSON and should cost only the element or the
// key that holds them; and say where each element of an array stands in the
// text, so that an element can be written back as it stood.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// Where a piece of text stands: [begin, end) in bytes.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const TextSpan&) const = default;
};

// The text as the library can read it: each such number or string replaced
// by a stand-in. A value becomes 0.5, which no reader takes for an integer,
// a text or an absent value; a key becomes "\u0000", which names no field.
// Anything else (text that is not JSON included) stays as it is, so the
// library still refuses what it refused before for any other reason.
class ReadableJson {
 public:
  // `text` must outlive the object.
  explicit ReadableJson(std::string_view text);

  // The text to hand to the library: the original when nothing was replaced.
  [[nodiscard]] std::string_view text() const {
    return replaced_.empty() ? original_ : std::string_view(text_);
  }
  // Where the replaced tokens stand in the original text, in order.
  [[nodiscard]] const std::vector<TextSpan>& replaced() const { return replaced_; }
  // True when a replaced token lies within `span` of the original text.
  [[nodiscard]] bool replaced_within(TextSpan span) const;

 private:
  std::string_view original_;
  std::string text_;
  std::vector<TextSpan> replaced_;
};

// The spans of the elements of the array at the top level of `text`, in
// order, without the white space around them. Meant for text that the
// library has read as an array; for other text the spans mean nothing.
[[nodiscard]] std::vector<TextSpan> top_level_elements(std::string_view text);

}  // namespace vell
