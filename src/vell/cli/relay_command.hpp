#pragma once
// `vell relay`, in the builds that have it (those with the NATS C client).
// The relay runs as an executable of its own, vell-relay, installed beside
// vell: only it links the client and its libraries, so that the short
// commands of vell start without loading them.

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "vell/relay/relay_options.hpp"

namespace vell::cli {

struct RelayCommand {
  CLI::App* command = nullptr;  // null where this build has no relay
  // Runs the parsed command, given the words after the program name.
  std::function<int(const std::vector<std::string>& words)> run;
};

// Adds the subcommand with its options to `app`.
[[nodiscard]] RelayCommand add_relay_command(CLI::App& app);

// The options of `vell relay`, added to `command`: the subcommand of vell,
// or the whole command line of vell-relay.
void add_relay_options(CLI::App& command, RelayOptions& options);

// The relay's description and its closing notes, for either command line.
inline constexpr const char* kRelayDescription =
    "Carry messages between this home and others through a NATS server.";
extern const char* const kRelayFooter;

}  // namespace vell::cli
