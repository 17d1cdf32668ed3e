/*
 * Turns command-line help text and Markdown into flat lists of names that tests can compare. The
 * line-based parsers split their input with lines_of, then carry a small state from line to line:
 * the current help section, the current README command or the open code block. Regular expressions
 * pick option and variable names out of each fragment. Shell lines and prose code spans meet in
 * invocation_from, so both are read by the same rules. Calls share nothing but the constant
 * compiled expressions.
 */
#include "cli/help_text.hpp"

#include <algorithm>
#include <regex>
#include <sstream>

namespace vell::testing {

namespace {

// Drops a carriage return before each line end, because callers compare whole lines such as
// "Options:" for equality. Blank lines are kept, since they close help sections: "a\r\n\r\nb"
// gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Without this return, blank text would reach substr with npos as its start, which throws.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> long_options_in(std::string_view text) {
  // The first group demands the start of the text or a character that cannot belong to an option
  // name, so "a--b" gives nothing. The second group is the bare name: "-l,--live=<n>" yields
  // "--live". Short options are passed over.
  static const std::regex option(R"((^|[^A-Za-z0-9-])(--[a-z][a-z0-9-]*))");
  std::vector<std::string> found;
  // The match iterators point into this string, so it has to outlive the loop; a string_view
  // offers no std::string iterators.
  const std::string copy(text);
  for (std::sregex_iterator it(copy.begin(), copy.end(), option), end; it != end; ++it) {
    found.push_back((*it)[2].str());
  }
  return found;
}

void add_unique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

HelpScreen parse_help(std::string_view text) {
  HelpScreen help;
  enum class Section { none, positionals, options, subcommands } section = Section::none;
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // With several usage lines, the last one stays.
    if (line.starts_with("Usage:")) help.usage = line;
    if (line == "Positionals:") section = Section::positionals;
    if (line == "Options:") section = Section::options;
    if (line == "Subcommands:") section = Section::subcommands;
    // After a blank line, indented text is ignored until the next section heading. The headings
    // themselves also reach the test below, where their missing indent skips them.
    if (line.empty()) section = Section::none;
    // An entry starts two columns in; its description follows after a gap
    // of two blanks, or on the next, deeper indented line.
    if (section == Section::none || line.size() < 3 || !line.starts_with("  ") || line[2] == ' ') continue;
    const std::string entry = trimmed(line);
    const auto gap = entry.find("  ");
    // Three leading blanks mean a line deeper than any entry, so an entry too long for its column
    // still counts as described when its text begins on the next line.
    const bool next_is_description = i + 1 < lines.size() && lines[i + 1].starts_with("   ");
    // The first word ends at the first blank, or is the whole entry if there is none. For
    // "-l,--live  Follow" it is "-l,--live", from which the options case takes "--live". An option
    // with a short name alone adds nothing to options, yet can still be listed as undescribed.
    std::string first_word = entry.substr(0, entry.find(' '));
    // A command listed with its aliases reads "list, status".
    if (section == Section::subcommands && first_word.ends_with(',')) first_word.pop_back();
    if (gap == std::string::npos && !next_is_description) help.undescribed.push_back(first_word);
    switch (section) {
      case Section::positionals: help.positionals.push_back(first_word); break;
      case Section::subcommands: help.subcommands.push_back(first_word); break;
      case Section::options:
        for (const auto& name : long_options_in(first_word)) help.options.push_back(name);
        break;
      case Section::none: break;
    }
  }
  return help;
}

std::vector<ReadmeCommand> readme_commands(std::string_view markdown) {
  std::vector<ReadmeCommand> commands;
  bool in_command = false;
  for (const auto& line : lines_of(markdown)) {
    if (line.starts_with("#")) {
      in_command = line.starts_with("### `vell") && line.ends_with("`");
      // Any other heading, of whatever level, ends the command section, so tables below it are not
      // credited to the previous command.
      if (!in_command) continue;
      ReadmeCommand command;
      // The prefix up to the first backtick is 5 characters and the closing backtick is 1, hence
      // size - 6. "### `vell poll <agent-id> listen [options]`" gives the command "poll listen"
      // and the positional "agent-id".
      const auto words = words_of(line.substr(5, line.size() - 6));  // inside the backticks
      for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.starts_with("<") && word.ends_with(">")) {
          command.positionals.push_back(word.substr(1, word.size() - 2));
        } else if (!word.starts_with("[")) {
          command.command += (command.command.empty() ? "" : " ") + word;
        }
      }
      commands.push_back(std::move(command));
      continue;
    }
    if (!in_command || !line.starts_with("| `-")) continue;
    const auto end = line.find('|', 1);
    // The search began after the leading bar, so end - 1 is the length of the first cell counted
    // from index 1. If no second bar exists, npos takes the rest of the line. Options named in
    // later cells are left out.
    for (const auto& option : long_options_in(line.substr(1, end == std::string::npos ? end : end - 1))) {
      // back() has an element here: in_command becomes true only on a heading that also pushes a
      // command.
      add_unique(commands.back().options, option);
    }
  }
  return commands;
}

namespace {

// Reads one invocation from the words after the vell executable.
Invocation invocation_from(const std::vector<std::string>& words, std::size_t start,
                           const std::vector<std::string>& commands, std::string text) {
  Invocation found{.command = "", .options = {}, .text = std::move(text), .known_shape = true};
  std::size_t i = start;
  // An option straight after vell leaves the command empty and the shape known, as it belongs to
  // vell itself.
  if (i < words.size() && !words[i].starts_with("-")) {
    found.command = words[i];
    // Judged on the first word alone, before a second command word is joined on.
    found.known_shape = std::find(commands.begin(), commands.end(), words[i]) != commands.end();
    // "poll <agent-id> listen": the word after the agent id completes the command.
    if (found.command == "poll" && i + 2 < words.size() && !words[i + 2].starts_with("-")) {
      found.command += " " + words[i + 2];
      // For "vell poll a1 listen --live" with start 1, i moves from "poll" to "listen", and the
      // increment below then lands on "--live". The agent id is stepped over.
      i += 2;
    }
    ++i;
  }
  for (; i < words.size(); ++i) {
    for (const auto& option : long_options_in(words[i])) {
      // Keeps an option only where it opens the word, so "[--live]" or the second name in
      // "--live=--all" is not counted as given.
      if (words[i].starts_with(option)) found.options.push_back(option);
    }
  }
  return found;
}

bool names_vell(const std::string& word) {
  const std::string base = word.substr(word.find_last_of('/') == std::string::npos ? 0 : word.rfind('/') + 1);
  return base == "vell" || base == "vell.exe";
}

// One shell command line of a code block: commands split at "&&", "|" and ";", comments cut.
void shell_invocations(const std::string& line, const std::vector<std::string>& commands,
                       std::vector<Invocation>& found) {
  std::string code = line.substr(0, line.find(" #"));
  for (const char* separator : {"&&", "|", ";"}) {
    // The replacement holds no separator, so the search comes to an end. "||" becomes two line
    // breaks, and the empty piece between them has no words to match.
    for (auto at = code.find(separator); at != std::string::npos; at = code.find(separator)) {
      code.replace(at, std::string_view(separator).size(), "\n");
    }
  }
  for (const auto& piece : lines_of(code)) {
    const auto words = words_of(piece);
    for (std::size_t i = 0; i < words.size(); ++i) {
      // A bare vell at the end of a piece says nothing about commands or options and is not
      // recorded.
      if (!names_vell(words[i]) || i + 1 >= words.size()) continue;
      // Only the vell command itself, not a program that is handed its path.
      if (i > 0 && words[i - 1] != "sudo" && words[i - 1] != "exec") break;
      found.push_back(invocation_from(words, i + 1, commands, trimmed(piece)));
      break;
    }
  }
}

}  // namespace

std::vector<Invocation> invocations(std::string_view markdown, const std::vector<std::string>& commands) {
  std::vector<Invocation> found;
  bool in_shell = false, in_block = false;
  for (const auto& line : lines_of(markdown)) {
    if (line.starts_with("```")) {
      // Opening and closing fences look alike, so the state flips at each one. The language is
      // read on opening only; blocks in other languages are skipped whole.
      in_block = !in_block;
      in_shell = in_block && (line == "```sh" || line == "```shell" || line == "```bash");
      continue;
    }
    if (in_shell) {
      shell_invocations(line, commands, found);
      continue;
    }
    if (in_block) continue;
    // Code spans in prose and tables.
    for (auto open = line.find('`'); open != std::string::npos;) {
      const auto close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string span = line.substr(open + 1, close - open - 1);
      const auto words = words_of(span);
      // A lone `vell` and a placeholder such as `vell <command>` are mentions rather than runs.
      if (words.size() >= 2 && words[0] == "vell" && !words[1].starts_with("<")) {
        found.push_back(invocation_from(words, 1, commands, span));
      }
      open = line.find('`', close + 1);
    }
  }
  return found;
}

std::vector<std::string> table_names(std::string_view markdown, std::string_view heading) {
  std::vector<std::string> names;
  bool inside = false;
  for (const auto& line : lines_of(markdown)) {
    // The heading must match in full, level marks included, and the next heading of any level ends
    // the table.
    if (line.starts_with("#")) inside = line == heading;
    if (!inside || !line.starts_with("| `")) continue;
    // Index 3 is just past the opening "| `", so both the search and the length start there.
    // Header and rule rows lack the backtick and are skipped.
    const auto end = line.find('`', 3);
    if (end != std::string::npos) names.push_back(line.substr(3, end - 3));
  }
  return names;
}

std::vector<std::string> environment_names(std::string_view text) {
  // One of the three outer groups matches at a time; the fourth, inner group merely holds the
  // prefix. In "$VELL_HOME" the first alternative wins and the dollar sign is left out. The word
  // boundary keeps "MY_VELL_HOME" from yielding its tail.
  static const std::regex name(R"(\$([A-Z][A-Z0-9_]+)|%([A-Z][A-Z0-9_]+)%|\b((QUV|VELL)_[A-Z0-9_]+))");
  std::vector<std::string> names;
  const std::string copy(text);
  for (std::sregex_iterator it(copy.begin(), copy.end(), name), end; it != end; ++it) {
    for (int group : {1, 2, 3}) {
      if ((*it)[group].matched) add_unique(names, (*it)[group].str());
    }
  }
  return names;
}

}  // namespace vell::testing
