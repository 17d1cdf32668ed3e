#pragma once
// A child whose standard output and standard error are pipes that we read:
// how the end-to-end tests and the benchmarks watch the real executable.
// Reading on threads and waiting with deadlines are the caller's; here is
// only what each system does differently.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "common/platform/child_launch.hpp"

namespace vell::platform {

// How the child starts: `child` gives the program, its arguments and exactly
// its environment (an empty one: ours), in both systems' forms.
struct PipedChildLaunch {
  ChildLaunch child;
  std::filesystem::path directory;
  std::filesystem::path input;  // standard input reads this file; empty: the null device
  // On Windows, a hidden console of its own, so that a console interrupt can
  // be aimed at it alone; without it the child gets no console at all.
  bool own_console = false;
};

// A started child: its id, and the read ends of its two pipes (descriptors
// or HANDLEs), which the caller closes.
struct PipedChild {
  std::uint32_t pid = 0;
  std::intptr_t process = -1;  // the process HANDLE on Windows; unused on POSIX
  std::intptr_t output = -1;
  std::intptr_t error = -1;
};

// The child holds only the write ends of the pipes and its standard input;
// children started at the same time never hold each other's pipes. The error
// names the failed call and the system's reason.
[[nodiscard]] std::expected<PipedChild, std::string> start_piped_child(const PipedChildLaunch& launch);

// Reads at least one byte; 0 at the end of the stream or on a failure.
[[nodiscard]] std::size_t read_pipe(std::intptr_t pipe, std::span<char> buffer);
void close_pipe(std::intptr_t pipe);

// Blocks until the child has ended; its id stays reserved until release_child.
void await_child_end(const PipedChild& child);
// The status of an ended child (128 plus the signal number for a POSIX child
// ended by a signal, -1 when the system cannot tell); frees what the system
// keeps for it.
[[nodiscard]] int release_child(PipedChild& child);
// Only for a child that has not been released.
void kill_child(const PipedChild& child);
// The console interrupt: SIGINT on POSIX, Ctrl-C on the child's own console
// on Windows. False when the system refuses.
[[nodiscard]] bool interrupt_child(const PipedChild& child);

}  // namespace vell::platform
