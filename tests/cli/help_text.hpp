#pragma once
// Reading the two descriptions of the command line that must agree: the
// help text that `vell ... --help` prints, and the reference in README.md.

#include <string>
#include <string_view>
#include <vector>

namespace vell::testing {

// One help screen, as printed by the command-line library.
struct HelpScreen {
  std::string usage;                     // the "Usage: ..." line
  std::vector<std::string> positionals;  // names, in order
  std::vector<std::string> options;      // long option names ("--live"), in order
  std::vector<std::string> subcommands;  // names, in order
  std::vector<std::string> undescribed;  // entries of any list that come without a description
};

[[nodiscard]] HelpScreen parse_help(std::string_view text);

// A command section of the README: a heading "### `vell <words> <positional>... [options]`"
// and the table rows whose first cell names options.
struct ReadmeCommand {
  std::string command;                   // "" for vell itself, "send", "poll listen"
  std::vector<std::string> positionals;  // from the heading's <names>
  std::vector<std::string> options;      // long options in the tables' first column
};

[[nodiscard]] std::vector<ReadmeCommand> readme_commands(std::string_view markdown);

// Where a document runs vell: in a shell code block, or a `vell ...` code
// span in the prose. `command` is the subcommand path as above; `options`
// are the long options written after it.
struct Invocation {
  std::string command;
  std::vector<std::string> options;
  std::string text;  // what was read, for failure messages
  bool known_shape;  // false when the word after vell is neither a command nor an option
};

// `commands` holds the first word of each command ("poll", "send", ...);
// a word after "poll <agent-id>" completes it ("poll listen").
[[nodiscard]] std::vector<Invocation> invocations(std::string_view markdown,
                                                  const std::vector<std::string>& commands);

// The first-column names of the table under the heading `heading` ("### Environment variables").
[[nodiscard]] std::vector<std::string> table_names(std::string_view markdown, std::string_view heading);

// Environment variable names that a text mentions: $NAME, %NAME%, and any QUV_/VELL_ name.
[[nodiscard]] std::vector<std::string> environment_names(std::string_view text);

}  // namespace vell::testing
