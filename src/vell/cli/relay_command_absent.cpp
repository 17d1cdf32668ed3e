// Builds without the NATS C client have no `vell relay`.

#include "vell/cli/relay_command.hpp"

namespace vell::cli {

RelayCommand add_relay_command(CLI::App&) { return {}; }

}  // namespace vell::cli
