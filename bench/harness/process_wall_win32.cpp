#include "harness/process_wall.hpp"

namespace vell::bench {

// The command rows compare with native baselines (/bin/true, a static C
// sender) that have no counterpart here.
std::optional<WallRun> run_wall(const std::filesystem::path&, const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace vell::bench
