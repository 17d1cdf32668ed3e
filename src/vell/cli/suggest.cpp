/*
 * Finds the first word of a command line that names no known option or command, and words an error
 * with the closest valid spelling. unknown_word_message follows the arguments down the tree of
 * commands, and the helpers supply the names valid at the command it has reached. nearest_word
 * picks the suggestion by edit distance and gives none when even the best is too far off. An empty
 * result means only that no such word was found; other errors are left to the parser.
 */
#include "vell/cli/suggest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace vell::cli {

namespace {

// Levenshtein distance in a single row: before pass i, row[j] is the distance from the first i - 1
// characters of a to the first j of b. "lst" to "list" gives 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, since the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
    for (const auto& alias : sub->get_aliases()) names.push_back(alias);
  }
  return names;
}

std::vector<std::string> long_options(const CLI::App& app) {
  std::vector<std::string> names;
  // Climbs to the root because find_option accepts the options of parent commands too; suggestions
  // must cover the same set.
  for (const CLI::App* at = &app; at != nullptr; at = at->get_parent()) {
    for (const CLI::Option* option : at->get_options()) {
      for (const auto& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

std::size_t positional_count(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return option->get_positional(); }).size();
}

std::string with_suggestion(std::string text, std::string_view word, const std::vector<std::string>& valid) {
  if (const auto near = nearest_word(word, valid))
    return text + fmt::format(" (did you mean \"{}\"?)", *near);
  return text;
}

// The option of `app` or of a command above it named `name` ("--x"), or null.
const CLI::Option* find_option(const CLI::App& app, const std::string& name) {
  for (const CLI::App* at = &app; at != nullptr; at = at->get_parent()) {
    if (const CLI::Option* option = at->get_option_no_throw(name)) return option;
  }
  return nullptr;
}

// The subcommand of `app` that `word` names (its name or an alias), or null.
const CLI::App* subcommand_named(const CLI::App& app, const std::string& word) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> nearest_word(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const auto& candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    // The strict comparison keeps the earlier candidate on a tie, so the order of the candidates
    // matters.
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  // A third of the word's length may differ, but at least one edit: "--cancle" has 8 characters
  // and so allows 2, just enough for the two swapped letters of "--cancel".
  const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
  if (!best || best_distance > allowed) return std::nullopt;
  return best;
}

std::optional<std::string> unknown_word_message(const CLI::App& app,
                                                const std::vector<std::string>& arguments) {
  const CLI::App* current = &app;
  std::string path = "vell";
  std::size_t positionals = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // What follows "--" is positional by convention, so no later word can be an unknown option or
    // command.
    if (word == "--") return std::nullopt;
    if (word.starts_with("--")) {
      const std::string name = word.substr(0, word.find('='));
      const CLI::Option* option = find_option(*current, name);
      if (option == nullptr) {
        return with_suggestion(fmt::format("Unknown option {} for '{}'", name, path), name,
                               long_options(*current));
      }
      // Steps over the option's value in the next word, which would otherwise be taken for a
      // command or positional. "--name=x" carries its value with it.
      if (option->get_type_size_max() > 0 && word.find('=') == std::string::npos) ++i;
      continue;
    }
    if (word.starts_with('-') && word.size() > 1) continue;  // short options: left to the parser
    const auto commands = command_names(*current);
    // A command's own positionals come before its subcommand: in "poll a1 listen", a1 fills the
    // one positional of poll, and only then is listen looked up as a command. A command without
    // subcommands never reports a plain word.
    if (!commands.empty() && positionals >= positional_count(*current)) {
      const CLI::App* next = subcommand_named(*current, word);
      if (next == nullptr) {
        return with_suggestion(fmt::format("Unknown command \"{}\" for '{}'", word, path), word, commands);
      }
      current = next;
      path += " " + next->get_name();
      // The count belongs to one command, so it starts again for the subcommand.
      positionals = 0;
      continue;
    }
    ++positionals;
  }
  return std::nullopt;
}

}  // namespace vell::cli
