#pragma once

namespace vell {

// Flushes standard output and standard error and ends the whole process
// with `status` at once, from any thread. No static destructor runs, so
// nothing is torn down under threads that are still running.
[[noreturn]] void end_process(int status);

}  // namespace vell
