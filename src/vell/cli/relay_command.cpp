#include "vell/cli/relay_command.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <memory>

#include "common/platform/process.hpp"
#include "common/process/spawn.hpp"
#include "vell/poll/output.hpp"

namespace vell::cli {

namespace {

// Native builds only (no Windows build has the relay), hence no ".exe".
constexpr const char* kRelayExecutable = "vell-relay";

// Starts vell-relay from the directory of this executable (links resolved)
// in place of this process, with the words that followed "relay": signals
// and the exit status are then the relay's own.
int run_beside(const std::vector<std::string>& words) {
  const auto self = platform::current_executable();
  if (!self) {
    print_error_line(fmt::format("RELAY_FAILED (cannot tell where vell is, so cannot find {} beside it)",
                                 kRelayExecutable));
    return 1;
  }
  const auto program = self->parent_path() / kRelayExecutable;
  auto command = std::ranges::find(words, "relay");
  if (command != words.end()) ++command;
  const std::string why = replace_with(program, {command, words.end()});
  print_error_line(fmt::format("RELAY_FAILED (cannot run {}: {})", program.string(), why));
  return 1;
}

}  // namespace

const char* const kRelayFooter =
    "One relay per home (machine and user). It dials out to the server (JetStream enabled) and never\n"
    "listens. It announces the agents listening here, sends on what local senders spooled for an\n"
    "agent that listens only in another home, and stores what others sent to agents listening here\n"
    "in their spools. While the server cannot be reached, messages wait in the spool; it reconnects\n"
    "by itself. Stop it with Ctrl-C or SIGTERM. It runs as vell-relay, installed beside vell.\n"
    "Exit status: 0 stopped, 1 the server options were refused or another relay serves this home,\n"
    "2 bad arguments.";

void add_relay_options(CLI::App& command, RelayOptions& options) {
  command.add_option("--server", options.servers, "Server URL (nats://host:port or tls://...); repeatable")
      ->required();
  command.add_option("--token", options.token, "Authentication token");
  command.add_option("--creds", options.creds, "Credentials file (user JWT and NKey seed)")
      ->check(CLI::ExistingFile);
  command
      .add_option("--tls-ca", options.tls_ca, "CA file: connect with TLS and verify the server against it")
      ->check(CLI::ExistingFile);
  command.add_option("--name", options.name, "This home's name among the homes (default: <host>-<uid>)");
  command.add_option("--replicas", options.replicas, "Copies a cluster keeps of the stream and presence")
      ->capture_default_str();
}

RelayCommand add_relay_command(CLI::App& app) {
  auto* relay = app.add_subcommand("relay", kRelayDescription);
  // Parsed here only to be checked: vell-relay parses the same words again.
  auto options = std::make_shared<RelayOptions>();
  relay->footer(kRelayFooter);
  add_relay_options(*relay, *options);
  return RelayCommand{.command = relay, .run = [options](const auto& words) { return run_beside(words); }};
}

}  // namespace vell::cli
