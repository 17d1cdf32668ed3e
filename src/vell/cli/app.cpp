/*
 * Builds the CLI11 parser for vell and reads back which command a parse chose. A table pairs the
 * top-level commands with functions that add their options, and make_app() walks it, defining the
 * commands its caller wants and then the relay. The options are bound to fields of the caller's
 * CommandLine, so parsing writes straight into that object, and it has to outlive the application.
 * build_app() takes in the whole table, while build_app_for() takes in the commands found among
 * the given words. After a successful parse, parsed_command() turns the chosen chain of
 * subcommands into the text that main dispatches on.
 */
#include "vell/cli/app.hpp"

#include <algorithm>
#include <cstdint>

#include "vell/cli/relay_command.hpp"
#include "vell/poll/version.hpp"

namespace vell::cli {

namespace {

// Help output: a subcommand's usage line names the positionals of the
// command it belongs to ("vell poll <agent-id> listen"), as it is typed.
class Formatter : public CLI::Formatter {
 public:
  // CLI11 passes the command path as name, without the parents' positionals. For "vell poll
  // listen", own is " listen" (7 characters) and the name has 16, so the insertion at 9 gives
  // "vell poll <agent-id> listen". The base class then appends the usual options and positionals
  // of the command itself.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    const CLI::App* parent = app->get_parent();
    const std::string own = " " + app->get_name();
    // The root has no parent, and the parent of a top-level command is the root, which has no
    // parent either; both keep their usage line. The suffix test guards the subtraction below: if
    // the name did not end with own, the insertion point would be wrong or would wrap around.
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

// The Linux order given here, QUV_HOME, then XDG_DATA_HOME, then ~/.local/share, is spelt out
// again in the bash completion script, so a change to it has to be made in both places.
constexpr const char* kMainFooter =
    "Run 'vell <command> --help' for the options of a command.\n"
    "Files live in the home directory: $QUV_HOME, else %LOCALAPPDATA%\\quv, else\n"
    "%USERPROFILE%\\AppData\\Local\\quv; on Linux else $XDG_DATA_HOME/quv or ~/.local/share/quv.\n"
    "Status lines on standard error are coloured unless NO_COLOR is set and not empty.\n"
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

// Two cases beyond this text also end with status 2: standard input that turns out empty, and a
// body that is not valid UTF-8. Both are refused before anything is delivered or spooled.
constexpr const char* kSendFooter =
    "The recipient's running listener prints it, or stores it in its spool while the agent is\n"
    "busy; with no listener running it goes straight into the spool (SENT ... spooled).\n"
    "With <body> '-', or no <body> while standard input is not a terminal, the body is all of\n"
    "standard input, byte for byte. A recipient with neither a directory nor a registry row\n"
    "gets a warning (a mistyped id would start a new spool); the message is still spooled.\n"
    "Exit status: 0 delivered or spooled, 1 neither, 2 bad arguments or an invalid agent id.";

constexpr const char* kAlarmFooter =
    "<when> is Unix epoch seconds (e.g. 1767225600), +seconds from now (+90 or +90s),\n"
    "+minutes (+5m), +hours (+2h), or an ISO-8601 time: 2026-01-01T09:30 (local),\n"
    "2026-01-01T09:30:00Z or 2026-01-01T09:30:00+01:00. A time in the past, or a small\n"
    "bare number that looks meant as a relative count, is accepted with a warning (an\n"
    "overdue alarm fires at once). The agent's listener fires it in that second.\n"
    "--cancel removes alarms instead: 'vell alarm --cancel <agent-id> <n>' (n as numbered\n"
    "by 'vell alarms'), '--all', or '--match TEXT' (every alarm whose text contains TEXT).\n"
    "Exit status: 0 scheduled or cancelled, 1 the home or the pulse file cannot be used or\n"
    "nothing matched, 2 bad arguments, an invalid agent id or an invalid time.";

constexpr const char* kStopFooter =
    "Leaves the stop marker <home>/vellery/<agent-id>/.stop; the listener removes it within\n"
    "one poll interval, prints TERMINATED and ends with status 0. When no listener of the\n"
    "agent runs now, nothing is left (the marker would stop the next one at its first pass).\n"
    "Exit status: 0 requested, 1 no listener of the agent runs now or the marker cannot be\n"
    "written, 2 bad arguments or an invalid agent id.";

constexpr const char* kListFooter =
    "One row per agent the home knows (registry rows, agent directories, pulse files):\n"
    "whether its listener runs (running; stale: a registry row whose process is gone;\n"
    "stopped), its recorded state, waiting or busy, its address, the messages waiting in\n"
    "its spool (deliverable/deferred) and its next alarm in local time. Reads only.\n"
    "Exit status: 0 listed, 1 the registry cannot be read.";

constexpr const char* kAlarmsFooter =
    "The pending alarms in the agent's pulse file, numbered in the order they fall due,\n"
    "with the local target time, how far ahead it is, and the text. Reads only.\n"
    "Exit status: 0 listed (none included), 1 the pulse file cannot be read, 2 bad\n"
    "arguments or an invalid agent id.";

constexpr const char* kInboxFooter =
    "The messages waiting in the agent's spool, oldest first: sender, age, the first line\n"
    "of the body, deferred or not, and the time to live. Reads only: nothing is marked\n"
    "delivered. Exit status: 0 listed (none included), 1 the spool cannot be read, 2 bad\n"
    "arguments or an invalid agent id.";

// Digits only: the unsigned conversion alone would read "-1" as the largest value.
const CLI::Validator kWholeNumber(
    [](const std::string& text) -> std::string {
      // The test for empty text is needed because all_of() is true for an empty range. "90"
      // passes; "-1", "+5" and "1.5" do not.
      const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                       [](unsigned char c) { return c >= '0' && c <= '9'; });
      // To CLI11 an empty result means that the value is accepted, and other text is the error to
      // report.
      return digits ? std::string() : "Value " + text + " is not a whole number of seconds (0 or more)";
    },
    "UINT");

// The agent id belongs to poll and not to listen, so it is typed between the two words. Since one
// subcommand is required, "vell poll <agent-id>" alone is a usage error.
void define_poll(CLI::App& poll, CommandLine& values) {
  // This names the caller's object, so the bindings and the lambda below that captures it stay
  // valid after this function returns.
  ListenerOptions& options = values.listen;
  poll.footer("Run 'vell poll <agent-id> listen --help' for the listener's options.");
  poll.add_option("agent-id", options.agent_id, "The agent this listener serves")->required();
  poll.require_subcommand(1);
  auto* listen = poll.add_subcommand("listen", "Serve the agent: print its messages, fire its alarms.");
  listen->footer(kListenFooter);
  listen->add_flag("--live", options.live, "Record the state as live (with the working directory)");
  listen->add_flag("--psyche", options.psyche, "Record the state as psyche (wins over --live)");
  listen->add_flag("--fresh", options.fresh_start,
                   "Start afresh: skip the duplicate check, reset inbox and ready file");
  // capture_default_str() copies the field's present value into the help text. The application
  // must therefore be built on a fresh CommandLine; one filled by an earlier parse would show its
  // leftovers as the defaults.
  listen->add_option("--mode", options.mode, "Mode word for info.json and the status file")
      ->capture_default_str();
  // The bounds are inclusive: 0 is refused, and the longest wait is 86,400,000 ms, which is 24
  // hours.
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
  // The membership check runs before the callback, so a value other than "accept" can be nothing
  // but "refuse". When the option is absent the callback does not run and the field keeps its
  // default.
  listen
      ->add_option_function<std::string>(
          "--unverified-peers",
          [&options](const std::string& value) { options.accept_unverified = value == "accept"; },
          "Peers whose owner the system cannot name: refuse them (the default on\n"
          "Linux) or accept them (on Windows; see docs/security.md)")
      ->check(CLI::IsMember({"accept", "refuse"}));
}

// The commands that offer --json can share one field because a parse runs a single top-level
// command; agent_id is shared for the same reason.
void add_json_flag(CLI::App& command, CommandLine& values, const char* what) {
  command.add_flag("--json", values.json, what);
}

// Parsing demands that the recipient is present but not that the id is well formed. The send
// command checks that itself, along with a sender id that is not empty, and returns the usage
// status.
void define_send(CLI::App& send, CommandLine& values) {
  send.footer(kSendFooter);
  send.add_option("to-agent-id", values.agent_id, "The recipient's agent id")->required();
  // The body stays optional so that main can fall back to standard input. The flag tells an empty
  // argument, which is sent as it is, from no argument at all; the string is empty in both cases.
  send.add_option("body", values.body, "The message text; '-' reads it from standard input")
      ->each([&values](const std::string&) { values.body_given = true; });
  send.add_option("--from", values.from_id, "The sender's agent id, shown in the EVENT line");
  add_json_flag(send, values, "Print the outcome as one JSON object on standard output");
}

// The time and the text cannot be required here, because --cancel works without them. Main checks
// the combinations after the parse: without --cancel both must be given, and --all or --match is
// refused.
void define_alarm(CLI::App& alarm, CommandLine& values) {
  alarm.footer(kAlarmFooter);
  alarm.add_option("agent-id", values.agent_id, "The agent to wake")->required();
  // The word is stored as text since its meaning depends on --cancel: in "vell alarm --cancel
  // <agent-id> 2" the 2 is a position in the list of alarms, not a time.
  alarm.add_option("when", values.when, "When it fires (see below); with --cancel the alarm's number")
      ->each([&values](const std::string&) { values.when_given = true; });
  alarm.add_option("text", values.text, "What the alarm says when it fires")
      ->each([&values](const std::string&) { values.text_given = true; });
  alarm.add_flag("--cancel", values.cancel, "Remove alarms instead of adding one");
  alarm.add_flag("--all", values.cancel_all, "With --cancel: remove every alarm of the agent");
  // The flag records that --match was used even when its text is empty, which the string alone
  // could not show.
  alarm.add_option("--match", values.match, "With --cancel: remove the alarms whose text contains TEXT")
      ->option_text("TEXT")
      ->each([&values](const std::string&) { values.match_given = true; });
}

void define_alarms(CLI::App& alarms, CommandLine& values) {
  alarms.footer(kAlarmsFooter);
  alarms.add_option("agent-id", values.agent_id, "The agent whose alarms are listed")->required();
  add_json_flag(alarms, values, "Print one JSON document on standard output");
}

void define_inbox(CLI::App& inbox, CommandLine& values) {
  inbox.footer(kInboxFooter);
  inbox.add_option("agent-id", values.agent_id, "The agent whose spool is read")->required();
  add_json_flag(inbox, values, "Print one JSON document on standard output");
}

void define_list(CLI::App& list, CommandLine& values) {
  list.footer(kListFooter);
  add_json_flag(list, values, "Print one JSON document on standard output");
}

void define_stop(CLI::App& stop, CommandLine& values) {
  stop.footer(kStopFooter);
  stop.add_option("agent-id", values.agent_id, "The agent whose listener stops")->required();
}

// A command of the top level: the words that select it, the line that the
// help lists it with, and the rest of its definition.
struct TopCommand {
  // Main compares this text with its own literals to pick the function to run, so a rename here
  // needs the same rename there; otherwise the command parses and then ends with the usage status.
  const char* name;
  const char* alias;  // or null
  const char* description;
  // The function receives a subcommand that already exists, with its name, description and alias
  // set, and adds the rest.
  void (*define)(CLI::App& command, CommandLine& values);
};

// In the order the help lists them; the relay, where there is one, follows.
constexpr TopCommand kTopCommands[] = {
    {"poll", nullptr, "Run an agent's listener: 'vell poll <agent-id> listen [options]'.", define_poll},
    {"send", nullptr, "Deliver a message to an agent's listener, or spool it.", define_send},
    {"alarm", nullptr, "Schedule an alarm in an agent's pulse file, or cancel alarms.", define_alarm},
    {"alarms", nullptr, "List an agent's pending alarms.", define_alarms},
    {"inbox", nullptr, "List the messages waiting in an agent's spool.", define_inbox},
    {"list", "status", "Show every agent of the home: listener, spool, next alarm.", define_list},
    {"stop", nullptr, "Ask an agent's running listener to stop.", define_stop},
};

// The application with the commands for which `wanted(name, alias)` holds.
template <typename Wanted>
std::unique_ptr<CLI::App> make_app(CommandLine& values, Wanted wanted) {
  // The root comes first because CLI11 subcommands copy their parent's formatter and footer when
  // they are added. Setting the formatter after the loop would leave them with the stock usage
  // line, and a definition that sets no footer shows the main one.
  auto app = std::make_unique<CLI::App>("vell: the listener that serves one software agent on this machine.",
                                        "vell");
  app->formatter(std::make_shared<Formatter>());
  app->set_version_flag("--version", std::string(kVersionText));
  app->require_subcommand(1);
  app->footer(kMainFooter);
  for (const TopCommand& command : kTopCommands) {
    // The alias is passed as a raw pointer because it may be null, and a string_view must not be
    // made from a null pointer.
    if (!wanted(std::string_view(command.name), command.alias)) continue;
    auto* sub = app->add_subcommand(command.name, command.description);
    if (command.alias != nullptr) sub->alias(command.alias);
    command.define(*sub, values);
  }
  // The relay is added outside the table because it also hands back a function to run. The command
  // pointer refers into this application's tree, so it must not be used once the application is
  // destroyed. When the relay is not wanted, both fields keep what the caller had in them.
  if (wanted(std::string_view("relay"), nullptr)) {
    auto relay = add_relay_command(*app);
    values.relay = relay.command;
    values.run_relay = std::move(relay.run);
  }
  return app;
}

}  // namespace

std::unique_ptr<CLI::App> build_app(CommandLine& values) {
  return make_app(values, [](std::string_view, const char*) { return true; });
}

// The words are searched wherever they stand, so "vell send list hi" defines list as well as send;
// that does no harm, as the full application has both. If no word names a command, the result has
// none and its parse fails on the required subcommand, after which main builds the whole
// application for the answer.
std::unique_ptr<CLI::App> build_app_for(CommandLine& values, const std::vector<std::string>& words) {
  const auto named = [&words](std::string_view name) {
    return std::ranges::find(words, name) != words.end();
  };
  // The alias counts as much as the name: "vell status" brings in list.
  return make_app(values, [&named](std::string_view name, const char* alias) {
    return named(name) || (alias != nullptr && named(alias));
  });
}

// Without a filter, get_subcommands() returns the subcommands that were parsed, not those defined.
// For "vell poll <agent-id> listen" the path grows from "poll" to "poll listen" and the loop ends
// at listen, which has no children. Before a parse the result is empty.
std::string parsed_command(const CLI::App& app) {
  std::string path;
  const CLI::App* current = &app;
  for (;;) {
    const auto chosen = current->get_subcommands();
    if (chosen.empty()) return path;
    // Taking the first loses nothing, since the root and poll each accept exactly one subcommand.
    current = chosen.front();
    // get_name() gives the defined name even when the alias was typed, so "vell status" yields
    // "list", the text main looks for.
    path += (path.empty() ? "" : " ") + current->get_name();
  }
}

}  // namespace vell::cli
