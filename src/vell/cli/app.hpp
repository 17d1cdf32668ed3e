#pragma once
// The command line of `vell`, defined once: main parses with it, and the
// man page, the shell completion and their tests are rendered from it.

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vell/poll/listener_options.hpp"

namespace vell::cli {

// Everything the command line can set; each command reads its own fields.
struct CommandLine {
  ListenerOptions listen;
  std::string agent_id;  // send: recipient; alarm, alarms, inbox, stop: the agent
  std::string body;
  bool body_given = false;
  std::string from_id;
  std::string when;
  bool when_given = false;
  std::string text;
  bool text_given = false;
  bool cancel = false;
  bool cancel_all = false;
  std::string match;
  bool match_given = false;
  bool json = false;
  // `vell relay`, in the builds that have it: its command, or null, and what runs it.
  CLI::App* relay = nullptr;
  std::function<int(const std::vector<std::string>& words)> run_relay;
};

// The top-level application; `values` receives what is parsed and must
// outlive it.
[[nodiscard]] std::unique_ptr<CLI::App> build_app(CommandLine& values);

// The same application with only the commands that `words` name (by name
// or alias); the others, each a command object with its own help options
// even when empty, are left out. The parser enters a command only at a
// word that names it (whole and as spelt: no prefixes, no case folding), so
// a command that no word names takes no part in the parse, and for `words`
// a parse that succeeds sets `values` as the whole application would. Help
// and error texts describe the commands that are not named too: those come
// from build_app().
[[nodiscard]] std::unique_ptr<CLI::App> build_app_for(CommandLine& values,
                                                      const std::vector<std::string>& words);

// The chosen command's path ("poll listen", "send", ...), or "" when none.
[[nodiscard]] std::string parsed_command(const CLI::App& app);

}  // namespace vell::cli
