#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "common/platform/interrupt.hpp"

namespace vell::platform {

namespace {

using Callback = void (*)();
static_assert(std::atomic<Callback>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<Callback> installed{nullptr};

extern "C" void on_signal(int) {
  if (const Callback callback = installed.load()) callback();
}

bool add_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restarts interrupted system calls; the disposition stays for every later signal.
  action.sa_flags = SA_RESTART;
  for (const int signal : kSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace

bool install_interrupt_handler(Callback on_interrupt) {
  Callback none = nullptr;
  if (on_interrupt == nullptr || !installed.compare_exchange_strong(none, on_interrupt)) return false;
  if (add_handlers()) return true;
  // A signal may already reach the callback; only a later installation can
  // still change which one.
  installed.store(nullptr);
  return false;
}

bool simulate_interrupt() {
  if (installed.load() == nullptr) return false;
  on_signal(SIGINT);
  return true;
}

SystemInterrupt request_system_interrupt() {
  return ::kill(::getpid(), SIGINT) == 0 ? SystemInterrupt::sent : SystemInterrupt::refused;
}

}  // namespace vell::platform
