// The `vell-relay` executable: `vell relay` runs it with the words that
// followed "relay". It alone links the NATS client and its libraries.

#include <CLI/CLI.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/fatal.hpp"
#include "common/platform/console.hpp"
#include "common/platform/process_startup.hpp"
#include "common/process/exit.hpp"
#include "vell/cli/commands.hpp"
#include "vell/cli/relay_command.hpp"
#include "vell/relay/relay.hpp"

namespace {

int run(const std::vector<std::string>& arguments) {
  vell::RelayOptions options;
  CLI::App app(vell::cli::kRelayDescription, "vell relay");
  app.footer(vell::cli::kRelayFooter);
  vell::cli::add_relay_options(app, options);
  // The first argument is the program name and is dropped. The test for an empty list keeps
  // begin() + 1 from stepping past the end.
  const std::vector<std::string> words(arguments.empty() ? arguments.end() : arguments.begin() + 1,
                                       arguments.end());
  try {
    // CLI11 takes the arguments in reverse order.
    app.parse(std::vector<std::string>(words.rbegin(), words.rend()));
  } catch (const CLI::CallForHelp&) {
    // CLI11 reports a request for help as an exception derived from ParseError, so this handler
    // must stand before the general one, or --help would end with the usage status.
    vell::platform::write_stream(vell::platform::Stream::output, app.help());
    return 0;
  } catch (const CLI::ParseError& error) {
    // CLI11 writes its message into these buffers, which then go out through write_stream. The
    // status it returns is dropped in favour of kUsageError.
    std::ostringstream out;
    std::ostringstream err;
    (void)app.exit(error, out, err);
    vell::platform::write_stream(vell::platform::Stream::output, out.str());
    vell::platform::write_stream(vell::platform::Stream::error, err.str());
    return vell::cli::kUsageError;
  }
  try {
    return vell::run_relay(std::move(options));
  } catch (const vell::ThreadStop& stop) {
    // A ThreadStop that reaches this point becomes its text on standard error and exit status 1.
    vell::platform::write_stream(vell::platform::Stream::error, stop.text + "\n");
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  vell::platform::prepare_process();
  vell::end_process(run(vell::platform::utf8_arguments(argc, argv)));
}
