#pragma once
// Whether text is JSON, judged by the library, for readers that read past
// the few tokens the library refuses although they keep to JSON's grammar:
// numbers beyond a double's range and strings with an unpaired surrogate
// escape.

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/text/json_tokens.hpp"

namespace vell::fuzz {

// True when the library accepts the text with those tokens set aside, and
// the library itself refuses each token set aside for just that reason: a
// number for its range, a string for a surrogate.
inline bool json_but_for_unreadable_tokens(std::string_view text) {
  const ReadableJson readable(text);
  if (!nlohmann::json::accept(readable.text())) return false;
  for (const TextSpan& span : readable.replaced()) {
    const std::string_view token = text.substr(span.begin, span.end - span.begin);
    const bool string = token.starts_with('"');
    try {
      (void)nlohmann::json::parse(token);
      return false;
    } catch (const nlohmann::json::out_of_range&) {
      if (string) return false;
    } catch (const nlohmann::json::parse_error& error) {
      if (!string || std::string_view(error.what()).find("surrogate") == std::string_view::npos) return false;
    }
  }
  return true;
}

}  // namespace vell::fuzz
