#include "vell/cli/completion.hpp"

#include <fmt/format.h>

#include "vell/cli/man_page.hpp"

namespace vell::cli {

namespace {

std::string joined_options(const CommandEntry& entry) {
  std::string words;
  for (const CLI::Option* option : entry.options) {
    for (const auto& name : option->get_lnames()) words += (words.empty() ? "--" : " --") + name;
  }
  return words;
}

}  // namespace

std::string render_bash_completion(const CLI::App& app) {
  const auto entries = command_entries(app);
  // One word a line, so that a build without a command renders the same
  // lines less that command's.
  std::string commands;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    commands += "    " + command->get_name() + "\n";
    for (const auto& alias : command->get_aliases()) commands += "    " + alias + "\n";
  }
  std::string cases;
  for (const auto& entry : entries) {
    // Only the first word decides: "poll listen" is the one command under "poll".
    std::string first = entry.name.substr(0, entry.name.find(' '));
    std::string patterns = first;
    for (const auto& alias : entry.aliases) patterns += "|" + alias;
    const bool takes_agent =
        !entry.positionals.empty() && entry.positionals.front()->get_name().ends_with("agent-id");
    const std::string child =
        entry.name.find(' ') == std::string::npos ? "" : entry.name.substr(entry.name.find(' ') + 1);
    cases +=
        fmt::format("    {})\n      options=\"{}\"\n      takes_agent={}\n      child=\"{}\"\n      ;;\n",
                    patterns, joined_options(entry), takes_agent ? 1 : 0, child);
  }
  std::string top;
  for (const CLI::Option* option : app.get_options()) {
    for (const auto& name : option->get_lnames()) top += (top.empty() ? "--" : " --") + name;
  }
  return fmt::format(R"sh(# bash completion for vell. Written by vell_docs from the definition of the
# command line; do not edit.

_vell_agents() {{
  local home=${{QUV_HOME:-${{XDG_DATA_HOME:-$HOME/.local/share}}/quv}}
  local dir
  for dir in "$home"/vellery/*/; do
    [ -d "$dir" ] && basename "$dir"
  done
}}

_vell() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}}
  local command="" positionals=0 i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${{COMP_WORDS[i]}}
    case "$word" in
      -*) ;;
      *)
        if [ -z "$command" ]; then command=$word; else positionals=$((positionals + 1)); fi
        ;;
    esac
  done
  if [ -z "$command" ]; then
    local commands=(
{}    )
    COMPREPLY=($(compgen -W "${{commands[*]}} {}" -- "$cur"))
    return
  fi
  local options="" takes_agent=0 child=""
  case "$command" in
{}  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif [ "$positionals" -eq 0 ] && [ "$takes_agent" -eq 1 ]; then
    COMPREPLY=($(compgen -W "$(_vell_agents)" -- "$cur"))
  elif [ "$positionals" -eq 1 ] && [ -n "$child" ]; then
    COMPREPLY=($(compgen -W "$child" -- "$cur"))
  fi
}}

complete -F _vell vell
)sh",
                     commands, top, cases);
}

}  // namespace vell::cli
