/*
 * Holds one process-wide observer pointer and hands it each point a firing reaches; while it is
 * null, nothing happens.
 */
#include "vell/new_alarm/firing_checkpoint.hpp"

namespace vell {

namespace {
FiringObserver g_observer = nullptr;
}  // namespace

void observe_firing(FiringObserver observer) { g_observer = observer; }

void firing_checkpoint(FiringPoint point) {
  if (g_observer != nullptr) g_observer(point);
}

}  // namespace vell
