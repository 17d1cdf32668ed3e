#include "common/process/exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace vell {

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors, which could race
  // with listener threads that are still running.
  std::_Exit(status);
}

}  // namespace vell
