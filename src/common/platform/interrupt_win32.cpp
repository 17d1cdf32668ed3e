#include <windows.h>

#include <atomic>

#include "common/platform/interrupt.hpp"

namespace vell::platform {

namespace {

using Callback = void (*)();

std::atomic<Callback> installed{nullptr};

// The system calls this on a thread of its own for each console control
// event. Reporting every event handled keeps the default handler, which
// ends the process, from running.
BOOL WINAPI on_console_event(DWORD) {
  if (const Callback callback = installed.load()) callback();
  return TRUE;
}

}  // namespace

bool install_interrupt_handler(Callback on_interrupt) {
  Callback none = nullptr;
  if (on_interrupt == nullptr || !installed.compare_exchange_strong(none, on_interrupt)) return false;
  if (::SetConsoleCtrlHandler(on_console_event, TRUE)) return true;
  installed.store(nullptr);
  return false;
}

bool simulate_interrupt() {
  if (installed.load() == nullptr) return false;
  return on_console_event(CTRL_C_EVENT) == TRUE;
}

SystemInterrupt request_system_interrupt() {
  DWORD processes[2] = {};
  const DWORD attached = ::GetConsoleProcessList(processes, 2);
  if (attached == 0) return SystemInterrupt::no_console;
  if (attached > 1) return SystemInterrupt::shared_console;
  // Ctrl-Break first, since a process can be started with Ctrl-C ignored;
  // Wine generates only Ctrl-C.
  const bool sent =
      ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) || ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  return sent ? SystemInterrupt::sent : SystemInterrupt::refused;
}

}  // namespace vell::platform
