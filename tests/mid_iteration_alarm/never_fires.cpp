// A listener that never fires anything, linked in place of the real one so
// that the regression tests can be seen to fail.

#include <chrono>
#include <thread>

#include "vell/poll/listener.hpp"

namespace vell {

void run_listener(std::string_view, std::string_view, bool, bool, bool, std::uint64_t,
                  std::optional<std::string>, std::optional<std::uint64_t>, bool) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace vell
