// The `vell` executable: the listener and the small commands around it.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "common/fatal.hpp"
#include "common/platform/console.hpp"
#include "common/platform/process_startup.hpp"
#include "common/process/exit.hpp"
#include "vell/cli/commands.hpp"
#include "vell/cli/relay_command.hpp"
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

// Help output: a subcommand's usage line names the positionals of the
// command it belongs to ("vell poll <agent-id> listen"), as it is typed.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    const CLI::App* parent = app->get_parent();
    const std::string own = " " + app->get_name();
    if (parent != nullptr && parent->get_parent() != nullptr && name.ends_with(own)) {
      std::string positionals;
      for (const CLI::Option* option :
           parent->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
        positionals += " <" + option->get_name() + ">";
      }
      name.insert(name.size() - own.size(), positionals);
    }
    return CLI::Formatter::make_usage(app, std::move(name));
  }
};

constexpr const char* kMainFooter =
    "Run 'vell <command> --help' for the options of a command.\n"
    "Files live in the home directory: $QUV_HOME, else %LOCALAPPDATA%\\quv, else\n"
    "%USERPROFILE%\\AppData\\Local\\quv; on Linux else $XDG_DATA_HOME/quv or ~/.local/share/quv.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments or an invalid agent id.";

constexpr const char* kListenFooter =
    "Standard output carries only what the agent must act on: one EVENT line per\n"
    "message or fired alarm, and PULSE_TRIGGER when --trigger ends the listener.\n"
    "Status lines (READY, TERMINATED, errors) go to standard error.\n"
    "The agent is waiting while <home>/vellery/<agent-id>/.idle-ready exists: messages\n"
    "are printed at once. While it is absent the agent is busy: messages wait in the\n"
    "spool until the marker is back, or at most 5 minutes.\n"
    "Stop it with 'vell stop <agent-id>', Ctrl-C, or by deleting <home>/vellery/<agent-id>/ready.\n"
    "Exit status: 0 stopped, trigger reached or delivered (--exit-on-delivery);\n"
    "1 another listener serves the agent, the socket cannot be bound or set-up failed;\n"
    "2 bad arguments or an invalid agent id (or a handoff deferred to a wrapper);\n"
    "42 and others: a handoff to a newer listener executable (see the README).\n"
    "Environment: QUV_HOME (home directory), QUV_TRACE=1 (diagnostic lines),\n"
    "VELL_SESSION_ID (default session id).";

// Digits only: the unsigned conversion alone would read "-1" as the largest value.
const CLI::Validator kWholeNumber(
    [](const std::string& text) -> std::string {
      const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                       [](unsigned char c) { return c >= '0' && c <= '9'; });
      return digits ? std::string() : "Value " + text + " is not a whole number of seconds (0 or more)";
    },
    "UINT");

int run(std::vector<std::string> arguments) {
  // The version alone needs none of the parser, whose set-up (and the
  // exception it reports the flag with) costs more than printing the line.
  if (arguments.size() == 2 && arguments[1] == "--version") {
    vell::platform::write_stream(vell::platform::Stream::output, std::string(vell::kVersionText) + "\n");
    return 0;
  }
  CLI::App app{"vell: the listener that serves one software agent on this machine.", "vell"};
  app.formatter(std::make_shared<Formatter>());
  app.set_version_flag("--version", std::string(vell::kVersionText));
  app.require_subcommand(1);
  app.footer(kMainFooter);

  vell::ListenerOptions options;
  auto* poll =
      app.add_subcommand("poll", "Run an agent's listener: 'vell poll <agent-id> listen [options]'.");
  poll->footer("Run 'vell poll <agent-id> listen --help' for the listener's options.");
  poll->add_option("agent-id", options.agent_id, "The agent this listener serves")->required();
  poll->require_subcommand(1);
  auto* listen = poll->add_subcommand("listen", "Serve the agent: print its messages, fire its alarms.");
  listen->footer(kListenFooter);
  listen->add_flag("--live", options.live, "Record the state as live (with the working directory)");
  listen->add_flag("--psyche", options.psyche, "Record the state as psyche (wins over --live)");
  listen->add_flag("--fresh", options.fresh_start,
                   "Start afresh: skip the duplicate check, reset inbox and ready file");
  listen->add_option("--mode", options.mode, "Mode word for info.json and the status file")
      ->capture_default_str();
  listen
      ->add_option("--interval-ms", options.poll_interval_ms,
                   "Longest single wait: how soon a stop or an alarm is seen")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86'400'000}));
  listen->add_option("--session", options.session_id,
                     "Session id for info.json (default: $VELL_SESSION_ID or new)");
  listen
      ->add_option("--trigger", options.trigger_secs,
                   "End with PULSE_TRIGGER this many seconds after start (0 or more)")
      ->check(kWholeNumber);
  listen->add_flag("--exit-on-delivery", options.exit_on_delivery,
                   "End after the first batch of EVENT lines");

  std::string to_id, body, from_id;
  auto* send = app.add_subcommand("send", "Deliver a message to an agent's listener, or spool it.");
  send->footer(
      "The recipient's running listener prints it, or stores it in its spool while the agent is\n"
      "busy; with no listener running it goes straight into the spool (SENT ... spooled).\n"
      "Exit status: 0 delivered or spooled, 1 neither, 2 bad arguments or an invalid agent id.");
  send->add_option("to-agent-id", to_id, "The recipient's agent id")->required();
  send->add_option("body", body, "The message text")->required();
  send->add_option("--from", from_id, "The sender's agent id, shown in the EVENT line");

  std::string alarm_id, target, text;
  auto* alarm = app.add_subcommand("alarm", "Schedule an alarm in an agent's pulse file.");
  alarm->footer(
      "<when> is Unix epoch seconds (e.g. 1767225600) or +seconds from now (e.g. +90).\n"
      "The agent's listener fires it in that second, as an alarm EVENT line.\n"
      "Exit status: 0 scheduled, 1 the home cannot be used, 2 bad arguments, an invalid\n"
      "agent id or an invalid time.");
  alarm->add_option("agent-id", alarm_id, "The agent to wake")->required();
  alarm->add_option("when", target, "Epoch seconds, or +seconds from now")->required();
  alarm->add_option("text", text, "What the alarm says when it fires")->required();

  std::string stop_id;
  auto* stop = app.add_subcommand("stop", "Ask an agent's running listener to stop.");
  stop->footer(
      "Leaves the stop marker <home>/vellery/<agent-id>/.stop; the listener removes it within\n"
      "one poll interval, prints TERMINATED and ends with status 0. When no listener of the\n"
      "agent runs now, nothing is left (the marker would stop the next one at its first pass).\n"
      "Exit status: 0 requested, 1 no listener of the agent runs now or the marker cannot be\n"
      "written, 2 bad arguments or an invalid agent id.");
  stop->add_option("agent-id", stop_id, "The agent whose listener stops")->required();

  const auto relay = vell::cli::add_relay_command(app);

  try {
    // CLI11 takes the arguments in reverse order, program name excluded.
    std::vector<std::string> reversed(arguments.rbegin(),
                                      arguments.empty() ? arguments.rend() : arguments.rend() - 1);
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Through the same writer as every other line: the C runtime's text
    // mode would end these lines with CR LF on Windows.
    vell::platform::write_stream(vell::platform::Stream::output, app.help());
    return 0;
  } catch (const CLI::CallForVersion&) {
    vell::platform::write_stream(vell::platform::Stream::output, std::string(vell::kVersionText) + "\n");
    return 0;
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    (void)app.exit(error, out, err);
    vell::platform::write_stream(vell::platform::Stream::output, out.str());
    vell::platform::write_stream(vell::platform::Stream::error, err.str());
    return kUsageError;
  }

  if (listen->parsed()) return guarded([&] { return vell::cli::listen(options); });
  if (send->parsed()) return guarded([&] { return vell::cli::send(to_id, body, from_id); });
  if (alarm->parsed()) return guarded([&] { return vell::cli::alarm(alarm_id, target, text); });
  if (stop->parsed()) return guarded([&] { return vell::cli::stop(stop_id); });
  if (relay.command != nullptr && relay.command->parsed()) return guarded(relay.run);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  vell::platform::prepare_process();
  // No static destructor may run under a listener thread; end at once.
  vell::end_process(run(vell::platform::utf8_arguments(argc, argv)));
}
