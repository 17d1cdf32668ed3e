#pragma once
// The process-wide interrupt handler: Ctrl-C and the other console control
// events on Windows; SIGINT, SIGTERM and SIGHUP on POSIX. Each is reported
// as handled, so none ends the process by itself.

namespace vell::platform {

// Routes every interrupt to `on_interrupt` for the rest of the process's
// life. It may run on any thread, on POSIX inside a signal handler, so it
// must do no more than lock-free atomic operations. Only the first
// successful installation counts; every later one returns false and
// changes nothing.
[[nodiscard]] bool install_interrupt_handler(void (*on_interrupt)());

// Test seams, for where the system cannot be asked to deliver an event.

// Hands one interrupt to the installed routine the way the system does
// (the console control routine on Windows, the signal handler on POSIX)
// on the calling thread. False when none is installed or the routine did
// not report the event handled.
[[nodiscard]] bool simulate_interrupt();

enum class SystemInterrupt { sent, no_console, shared_console, refused };

// Asks the system itself to interrupt this process: SIGINT to itself on
// POSIX; on Windows a Ctrl-Break on its console, sent only when no other
// process shares that console, since every process on it would receive it.
[[nodiscard]] SystemInterrupt request_system_interrupt();

}  // namespace vell::platform
