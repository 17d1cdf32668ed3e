#include <signal.h>
#include <unistd.h>

#include <climits>

#include "common/platform/process.hpp"

namespace vell::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
  // Ids beyond pid_t's range would turn into negative values, which kill()
  // takes as process groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace vell::platform
