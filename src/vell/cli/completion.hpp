#pragma once
// The bash completion of vell, rendered from the command line's own definition.

#include <CLI/CLI.hpp>
#include <string>

namespace vell::cli {

// A bash script that completes commands, the options of each command, and
// agent ids (the agent directories of the home).
[[nodiscard]] std::string render_bash_completion(const CLI::App& app);

}  // namespace vell::cli
