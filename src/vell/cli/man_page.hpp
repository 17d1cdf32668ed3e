#pragma once
// The man page vell(1), rendered from the command line's own definition so
// that it names exactly the commands, positionals and options of --help.

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace vell::cli {

// One command as the documents list it: "poll listen" with the positionals
// of "poll" before its own.
struct CommandEntry {
  std::string name;   // "send", "poll listen"
  std::string usage;  // "vell poll <agent-id> listen [options]"
  std::string description;
  std::string footer;
  std::vector<std::string> aliases;
  std::vector<const CLI::Option*> positionals;
  std::vector<const CLI::Option*> options;  // --help included
};

[[nodiscard]] std::vector<CommandEntry> command_entries(const CLI::App& app);

// The roff source of vell(1).
[[nodiscard]] std::string render_man_page(const CLI::App& app);

}  // namespace vell::cli
