#include "common/process/stop_flag.hpp"

#include <memory>
#include <utility>

#include "common/platform/interrupt.hpp"

namespace vell {

namespace {

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::atomic<bool>*>::is_always_lock_free,
              "the interrupt handler may only touch lock-free atomics");

// What the handler sets. Claimed once, before the handler is installed, so
// that an interrupt arriving at once finds it.
std::atomic<std::atomic<bool>*> handler_target{nullptr};

// The handler's reference to the flag. Never destroyed: an interrupt can
// arrive while static destructors run at exit.
union HandlerReference {
  constexpr HandlerReference() {}
  constexpr ~HandlerReference() {}
  StopFlag flag;
} handler_reference;

void on_interrupt() {
  if (std::atomic<bool>* target = handler_target.load()) target->exchange(true);
}

}  // namespace

StopFlag new_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

void install_interrupt_flag(StopFlag flag) {
  std::atomic<bool>* unclaimed = nullptr;
  if (!flag || !handler_target.compare_exchange_strong(unclaimed, flag.get())) return;
  std::construct_at(&handler_reference.flag, std::move(flag));
  if (platform::install_interrupt_handler(&on_interrupt)) return;
  // Nothing routes interrupts here, so the flag can go back.
  handler_target.store(nullptr);
  std::destroy_at(&handler_reference.flag);
}

}  // namespace vell
