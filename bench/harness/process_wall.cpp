#include "harness/process_wall.hpp"

#include <chrono>

#include "common/platform/child_launch.hpp"
#include "common/process/spawn.hpp"

namespace vell::bench {

std::optional<WallRun> run_wall(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments) {
  // Built before the clock starts: the figure is the system's part alone.
  const platform::ChildLaunch launch = child_launch_for(program, arguments, {});
  const auto begun = std::chrono::steady_clock::now();
  const auto status = platform::run_child_quietly(launch);
  const auto ended = std::chrono::steady_clock::now();
  if (!status) return std::nullopt;
  return WallRun{std::chrono::duration<double>(ended - begun).count(), *status};
}

}  // namespace vell::bench
