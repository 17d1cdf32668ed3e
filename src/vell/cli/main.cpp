// The `vell` executable: the listener and the small commands around it.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "common/fatal.hpp"
#include "common/platform/console.hpp"
#include "common/platform/process_startup.hpp"
#include "common/process/exit.hpp"
#include "vell/cli/commands.hpp"
#include "vell/poll/version.hpp"

namespace {

using vell::cli::kUsageError;

// Runs the parsed command; a set-up failure that stops the thread ends here.
template <typename Command>
int guarded(Command&& command) {
  try {
    return command();
  } catch (const vell::ThreadStop& stop) {
    vell::platform::write_stream(vell::platform::Stream::error, stop.text + "\n");
    return 1;
  }
}

int run(std::vector<std::string> arguments) {
  CLI::App app{"vell: the listener that serves one software agent on this machine.", "vell"};
  app.set_version_flag("--version", std::string(vell::kVersionText));
  app.require_subcommand(1);
  app.footer("Run 'vell <command> --help' for the options of a command.");

  vell::ListenerOptions options;
  auto* poll =
      app.add_subcommand("poll", "Run an agent's listener: 'vell poll <agent-id> listen [options]'.");
  poll->add_option("agent-id", options.agent_id, "The agent this listener serves")->required();
  poll->require_subcommand(1);
  auto* listen = poll->add_subcommand("listen", "Listen for messages and fire alarms until stopped.");
  listen->add_flag("--live", options.live, "Record the listener as live (with its working directory)");
  listen->add_flag("--psyche", options.psyche, "Record the listener as psyche (wins over --live)");
  listen->add_flag("--fresh", options.fresh_start,
                   "Start afresh: skip the duplicate check, reset inbox and ready file");
  listen->add_option("--mode", options.mode, "Mode word for the record and status file")
      ->capture_default_str();
  listen->add_option("--interval-ms", options.poll_interval_ms, "Longest single wait in milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86'400'000}));
  listen->add_option("--session", options.session_id, "Session id for the record");
  listen->add_option("--trigger", options.trigger_secs,
                     "End with PULSE_TRIGGER this many seconds after start");
  listen->add_flag("--exit-on-delivery", options.exit_on_delivery, "Return after the first delivered batch");

  std::string to_id, body, from_id;
  auto* send = app.add_subcommand("send", "Deliver a message to an agent's listener, or spool it.");
  send->add_option("to-agent-id", to_id, "The recipient")->required();
  send->add_option("body", body, "The message text")->required();
  send->add_option("--from", from_id, "The sender's agent id (for replies)");

  std::string alarm_id, target, text;
  auto* alarm = app.add_subcommand("alarm", "Schedule an alarm in an agent's pulse file.");
  alarm->add_option("agent-id", alarm_id, "The agent to wake")->required();
  alarm->add_option("when", target, "Epoch seconds, or +seconds from now")->required();
  alarm->add_option("text", text, "What the alarm says when it fires")->required();

  std::string stop_id;
  auto* stop = app.add_subcommand("stop", "Ask an agent's running listener to stop.");
  stop->add_option("agent-id", stop_id, "The agent whose listener stops")->required();

  try {
    // CLI11 takes the arguments in reverse order, program name excluded.
    std::vector<std::string> reversed(arguments.rbegin(),
                                      arguments.empty() ? arguments.rend() : arguments.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    (void)app.exit(error);
    return kUsageError;
  }

  if (listen->parsed()) return guarded([&] { return vell::cli::listen(options); });
  if (send->parsed()) return guarded([&] { return vell::cli::send(to_id, body, from_id); });
  if (alarm->parsed()) return guarded([&] { return vell::cli::alarm(alarm_id, target, text); });
  if (stop->parsed()) return guarded([&] { return vell::cli::stop(stop_id); });
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  vell::platform::prepare_process();
  // No static destructor may run under a listener thread; end at once.
  vell::end_process(run(vell::platform::utf8_arguments(argc, argv)));
}
