#include "vell/cli/relay_command.hpp"

#include <memory>

#include "vell/relay/relay.hpp"

namespace vell::cli {

RelayCommand add_relay_command(CLI::App& app) {
  auto options = std::make_shared<RelayOptions>();
  auto* relay =
      app.add_subcommand("relay", "Carry messages between this home and others through a NATS server.");
  relay->footer(
      "One relay per home (machine and user). It dials out to the server (JetStream enabled) and never\n"
      "listens. It announces the agents listening here, sends on what local senders spooled for an\n"
      "agent that listens only in another home, and stores what others sent to agents listening here\n"
      "in their spools. While the server cannot be reached, messages wait in the spool; it reconnects\n"
      "by itself. Stop it with Ctrl-C or SIGTERM.\n"
      "Exit status: 0 stopped, 1 the server options were refused, 2 bad arguments.");
  relay->add_option("--server", options->servers, "Server URL (nats://host:port or tls://...); repeatable")
      ->required();
  relay->add_option("--token", options->token, "Authentication token");
  relay->add_option("--creds", options->creds, "Credentials file (user JWT and NKey seed)")
      ->check(CLI::ExistingFile);
  relay->add_option("--tls-ca", options->tls_ca, "CA file: connect with TLS and verify the server against it")
      ->check(CLI::ExistingFile);
  relay->add_option("--name", options->name, "This home's name among the homes (default: <host>-<uid>)");
  relay->add_option("--replicas", options->replicas, "Copies a cluster keeps of the stream and presence")
      ->capture_default_str();
  return RelayCommand{.command = relay, .run = [options] { return run_relay(*options); }};
}

}  // namespace vell::cli
