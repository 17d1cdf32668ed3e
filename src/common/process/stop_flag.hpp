#pragma once
// The listener's stop flag and the console interrupts that set it.

#include <atomic>
#include <memory>

namespace vell {

// False when created and only ever set to true; shared by the listener loop,
// which reads it once per pass, and the interrupt handler.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

[[nodiscard]] StopFlag new_stop_flag();

// Makes every later interrupt (Ctrl-C and the other console events; SIGINT,
// SIGTERM, SIGHUP) set `flag` instead of ending the process. The handler
// keeps its own reference until the process ends. One flag per process:
// once one is installed, later calls change nothing, and a failure to
// install leaves the process without interrupt handling. Neither is reported.
void install_interrupt_flag(StopFlag flag);

}  // namespace vell
