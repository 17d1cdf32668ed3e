#pragma once
// What an executable's entry point does before anything else.

#include <string>
#include <vector>

namespace vell::platform {

// Makes the process's streams behave alike everywhere: a closed pipe or
// socket is an error value, never a signal that kills the process (POSIX),
// and the console understands the colour codes of the status lines (Windows).
void prepare_process();

// The command-line arguments as UTF-8, whatever the system's code page.
[[nodiscard]] std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace vell::platform
