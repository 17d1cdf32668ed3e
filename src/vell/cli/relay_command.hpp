#pragma once
// `vell relay`, in the builds that have it (those with the NATS C client).

#include <CLI/CLI.hpp>
#include <functional>

namespace vell::cli {

struct RelayCommand {
  CLI::App* command = nullptr;  // null where this build has no relay
  std::function<int()> run;
};

// Adds the subcommand and its options to `app`.
[[nodiscard]] RelayCommand add_relay_command(CLI::App& app);

}  // namespace vell::cli
