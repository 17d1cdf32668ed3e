#pragma once
// Help for a mistyped command line: which word is unknown, and the nearest
// valid one.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::cli {

// The valid word closest to `word` by edit distance, when it is close enough
// to be a likely typo (at most a third of its letters, at least one, differ).
[[nodiscard]] std::optional<std::string> nearest_word(std::string_view word,
                                                      const std::vector<std::string>& candidates);

// Walks the arguments (program name excluded) along `app`'s commands and
// options; for the first word that is neither a command nor an option where
// one is expected, the message naming it and its nearest valid form.
// Nothing when every word is known.
[[nodiscard]] std::optional<std::string> unknown_word_message(const CLI::App& app,
                                                              const std::vector<std::string>& arguments);

}  // namespace vell::cli
