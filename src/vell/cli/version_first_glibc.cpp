// `vell --version` answered before the program's static initialisers run.
//
// Those initialisers (the C++ streams and their locale, the parser
// library's validator objects) cost more than the rest of the command; the
// version needs none of them. glibc calls an executable's initialisers with
// the program's arguments, so the one here, ranked before all others, can
// answer and end the process. main() still answers the same words for the
// systems whose C library does not pass the arguments.

#include <features.h>

#include <cstring>
#include <string>

#include "common/platform/console.hpp"
#include "common/platform/process_startup.hpp"
#include "common/process/exit.hpp"
#include "vell/poll/version.hpp"

#if defined(__GLIBC__)

namespace {

// 101 is the first priority open to programs: it runs before every
// initialiser that has none, which is every other one of this program.
[[gnu::constructor(101)]] void answer_version_first(int argc, char** argv, char**) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return;
  // As main() would: the same stream set-up, the same line, the same end.
  vell::platform::prepare_process();
  vell::platform::write_stream(vell::platform::Stream::output, std::string(vell::kVersionText) + "\n");
  vell::end_process(0);
}

}  // namespace

#endif
