#pragma once
// The commands that show what the home holds (`vell list`, `vell alarms`,
// `vell inbox`) and the one that takes alarms out (`vell alarm --cancel`).
// Tables go to standard output, errors to standard error; with `json` the
// standard output is one JSON document instead.

#include <string>

#include "vell/cli/app.hpp"

namespace vell::cli {

[[nodiscard]] int list(bool json);
[[nodiscard]] int alarms(const std::string& agent_id, bool json);
[[nodiscard]] int inbox(const std::string& agent_id, bool json);
[[nodiscard]] int cancel_alarms(const CommandLine& line);

}  // namespace vell::cli
