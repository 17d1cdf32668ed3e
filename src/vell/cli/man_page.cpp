#include "vell/cli/man_page.hpp"

#include <fmt/format.h>

#include <sstream>

#include "vell/poll/version.hpp"

namespace vell::cli {

namespace {

std::vector<const CLI::Option*> options_of(const CLI::App& app, bool positional) {
  return app.get_options([positional](const CLI::Option* option) {
    return option->get_positional() == positional && (positional || !option->get_lnames().empty());
  });
}

std::string positional_words(const std::vector<const CLI::Option*>& positionals) {
  std::string words;
  for (const CLI::Option* option : positionals) {
    words += option->get_required() ? " <" + option->get_name() + ">" : " [<" + option->get_name() + ">]";
  }
  return words;
}

// `parent` is the command above a subcommand ("poll"), or null.
CommandEntry entry_for(const CLI::App* parent, const CLI::App& command) {
  std::vector<const CLI::Option*> positionals;
  std::string usage = "vell";
  std::string name;
  if (parent != nullptr) {
    positionals = options_of(*parent, true);
    usage += " " + parent->get_name() + positional_words(positionals);
    name = parent->get_name() + " ";
  }
  name += command.get_name();
  const auto own = options_of(command, true);
  usage += " " + command.get_name() + positional_words(own);
  positionals.insert(positionals.end(), own.begin(), own.end());
  const auto options = options_of(command, false);
  // --help alone is not worth "[options]" in the synopsis.
  if (options.size() > 1) usage += " [options]";
  return CommandEntry{.name = name,
                      .usage = usage,
                      .description = command.get_description(),
                      .footer = command.get_footer(),
                      .aliases = {command.get_aliases().begin(), command.get_aliases().end()},
                      .positionals = positionals,
                      .options = options};
}

// Roff takes a backslash as an escape, a leading dot or quote as a request,
// and a bare "-" as a hyphen rather than the minus of an option.
std::string roff(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

std::string roff_lines(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('.') || line.starts_with('\'')) out += "\\&";
    out += roff(line) + "\n";
  }
  return out;
}

std::string option_line(const CLI::Option* option) {
  std::string names;
  for (const auto& name : option->get_snames()) names += fmt::format("\\fB\\-{}\\fR, ", name);
  for (const auto& name : option->get_lnames()) names += fmt::format("\\fB\\-\\-{}\\fR, ", roff(name));
  names.resize(names.size() - 2);
  if (option->get_type_size_max() > 0) {
    std::string value = option->get_option_text();
    if (value.empty()) value = option->get_type_name().substr(0, option->get_type_name().find(':'));
    if (!value.empty()) names += " \\fI" + roff(value) + "\\fR";
  }
  return names;
}

}  // namespace

std::vector<CommandEntry> command_entries(const CLI::App& app) {
  std::vector<CommandEntry> entries;
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
    const auto children = command->get_subcommands([](const CLI::App*) { return true; });
    if (children.empty()) {
      entries.push_back(entry_for(nullptr, *command));
      continue;
    }
    for (const CLI::App* child : children) {
      entries.push_back(entry_for(command, *child));
    }
  }
  return entries;
}

std::string render_man_page(const CLI::App& app) {
  std::string page;
  page += ".\\\" This page is written by vell_docs from the definition of the command line; do not edit.\n";
  page += fmt::format(".TH VELL 1 \"\" \"{}\" \"User Commands\"\n", roff(std::string(kVersionText)));
  page +=
      ".SH NAME\nvell \\- " + roff(app.get_description().substr(app.get_description().find(": ") + 2)) + "\n";
  page += ".SH SYNOPSIS\n";
  for (const auto& entry : command_entries(app)) page += ".br\n" + roff(entry.usage) + "\n";
  page += ".br\nvell \\-\\-help | \\-\\-version\n";
  page += ".SH DESCRIPTION\n.nf\n" + roff_lines(app.get_footer()) + ".fi\n";
  page += ".SH OPTIONS\n";
  for (const CLI::Option* option : options_of(app, false)) {
    page += ".TP\n" + option_line(option) + "\n" + roff(option->get_description()) + "\n";
  }
  page += ".SH COMMANDS\n";
  for (const auto& entry : command_entries(app)) {
    page += ".SS \"" + roff(entry.usage) + "\"\n" + roff(entry.description) + "\n";
    for (const auto& alias : entry.aliases) page += "Also \\fBvell " + roff(alias) + "\\fR.\n";
    for (const CLI::Option* positional : entry.positionals) {
      page +=
          ".TP\n\\fI" + roff(positional->get_name()) + "\\fR\n" + roff(positional->get_description()) + "\n";
    }
    for (const CLI::Option* option : entry.options) {
      page += ".TP\n" + option_line(option) + "\n" + roff(option->get_description()) + "\n";
    }
    if (!entry.footer.empty()) page += ".PP\n.nf\n" + roff_lines(entry.footer) + ".fi\n";
  }
  page += ".SH SEE ALSO\n";
  page +=
      "The README and docs/reference.md, installed in /usr/share/doc/vell (beside vell.exe on Windows).\n";
  return page;
}

}  // namespace vell::cli
