#pragma once
// One whole run of a short command, timed from just before its spawn to
// the moment it was reaped, with its standard streams on the null device:
// the figure a user of `vell send` waits for.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vell::bench {

struct WallRun {
  double seconds = 0;
  int status = -1;  // the exit status (see platform::run_child)
};

// Nothing when it cannot be started.
[[nodiscard]] std::optional<WallRun> run_wall(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments);

}  // namespace vell::bench
