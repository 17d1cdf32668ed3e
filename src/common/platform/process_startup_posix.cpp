/*
 * Ignores SIGPIPE process-wide, so a write to a closed pipe fails with EPIPE; arguments are copied
 * unchanged.
 */
#include <csignal>

#include "common/platform/process_startup.hpp"

namespace vell::platform {

void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace vell::platform
