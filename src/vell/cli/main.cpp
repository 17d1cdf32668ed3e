// The `vell` executable: the listener and the small commands around it.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/fatal.hpp"
#include "common/platform/console.hpp"
#include "common/platform/process_startup.hpp"
#include "common/process/exit.hpp"
#include "vell/cli/app.hpp"
#include "vell/cli/commands.hpp"
#include "vell/cli/read_commands.hpp"
#include "vell/cli/suggest.hpp"
#include "vell/poll/output.hpp"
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

// The message body: the argument, or all of standard input for "-" and for
// no argument while standard input is not a terminal. Nothing (after a
// message) when there is none to send.
std::optional<std::string> message_body(const vell::cli::CommandLine& line) {
  const bool from_input = line.body_given ? line.body == "-" : !vell::platform::standard_input_is_terminal();
  if (!from_input) {
    if (line.body_given) return line.body;
    vell::print_error_line("No message body: give it as an argument, or '-' to read standard input");
    return std::nullopt;
  }
  auto input = vell::platform::read_standard_input();
  if (!input) {
    vell::print_error_line(
        fmt::format("Cannot read the message body from standard input: {}", input.error()));
    return std::nullopt;
  }
  if (input->empty()) {
    vell::print_error_line("No message body: standard input was empty");
    return std::nullopt;
  }
  return std::move(*input);
}

int send(const vell::cli::CommandLine& line) {
  const auto body = message_body(line);
  if (!body) return kUsageError;
  return vell::cli::send(line.agent_id, *body, line.from_id, line.json);
}

int alarm(const vell::cli::CommandLine& line) {
  if (line.cancel) return vell::cli::cancel_alarms(line);
  if (line.cancel_all || line.match_given) {
    vell::print_error_line("--all and --match go with --cancel");
    return kUsageError;
  }
  if (!line.when_given || !line.text_given) {
    vell::print_error_line("vell alarm needs <agent-id> <when> <text> (or --cancel)");
    return kUsageError;
  }
  return vell::cli::alarm(line.agent_id, line.when, line.text);
}

int dispatch(const std::string& command, vell::cli::CommandLine& line) {
  if (command == "poll listen") return vell::cli::listen(line.listen);
  if (command == "send") return send(line);
  if (command == "alarm") return alarm(line);
  if (command == "alarms") return vell::cli::alarms(line.agent_id, line.json);
  if (command == "inbox") return vell::cli::inbox(line.agent_id, line.json);
  if (command == "list") return vell::cli::list(line.json);
  if (command == "stop") return vell::cli::stop(line.agent_id);
  return kUsageError;
}

// CLI11 takes the arguments in reverse order.
std::vector<std::string> reversed(const std::vector<std::string>& words) {
  return {words.rbegin(), words.rend()};
}

// Whether `app` parses `words` into a command to run.
bool parses(CLI::App& app, const std::vector<std::string>& words) {
  try {
    app.parse(reversed(words));
    return true;
  } catch (const CLI::ParseError&) {
    return false;
  }
}

// Parses `words` with `app`: nothing when a command is to run, else the
// exit status of what was answered instead (the help, the version or a
// usage error).
std::optional<int> parse_or_answer(CLI::App& app, const std::vector<std::string>& words) {
  try {
    app.parse(reversed(words));
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    // Through the same writer as every other line: the C runtime's text
    // mode would end these lines with CR LF on Windows.
    vell::platform::write_stream(vell::platform::Stream::output, app.help());
    return 0;
  } catch (const CLI::CallForVersion&) {
    vell::platform::write_stream(vell::platform::Stream::output, std::string(vell::kVersionText) + "\n");
    return 0;
  } catch (const CLI::ParseError& error) {
    if (const auto unknown = vell::cli::unknown_word_message(app, words)) {
      vell::platform::write_stream(vell::platform::Stream::error,
                                   *unknown + "\nRun with --help for more information.\n");
      return kUsageError;
    }
    std::ostringstream out;
    std::ostringstream err;
    (void)app.exit(error, out, err);
    vell::platform::write_stream(vell::platform::Stream::output, out.str());
    vell::platform::write_stream(vell::platform::Stream::error, err.str());
    return kUsageError;
  }
}

int run(std::vector<std::string> arguments) {
  // The version alone needs none of the parser, whose set-up (and the
  // exception it reports the flag with) costs more than printing the line.
  if (arguments.size() == 2 && arguments[1] == "--version") {
    vell::platform::write_stream(vell::platform::Stream::output, std::string(vell::kVersionText) + "\n");
    return 0;
  }
  // Program name excluded.
  const std::vector<std::string> words(arguments.empty() ? arguments.end() : arguments.begin() + 1,
                                       arguments.end());
  vell::cli::CommandLine line;
  // Never torn down: the process ends as soon as run() returns, and freeing
  // the parser's tree of commands and options first only costs time.
  CLI::App* app = vell::cli::build_app_for(line, words).release();
  if (!parses(*app, words)) {
    // The help, the version and the usage errors come from the whole
    // definition: their texts name the commands that the words did not.
    line = vell::cli::CommandLine{};
    app = vell::cli::build_app(line).release();
    if (const auto answered = parse_or_answer(*app, words)) return *answered;
  }
  if (line.relay != nullptr && line.relay->parsed()) return line.run_relay(words);
  return guarded([&] { return dispatch(vell::cli::parsed_command(*app), line); });
}

}  // namespace

int main(int argc, char** argv) {
  vell::platform::prepare_process();
  // No static destructor may run under a listener thread; end at once.
  vell::end_process(run(vell::platform::utf8_arguments(argc, argv)));
}
