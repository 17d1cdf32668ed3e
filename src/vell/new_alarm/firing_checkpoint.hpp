#pragma once
// Named points inside a firing where a process may die. The listener does
// nothing there; a crash test installs an observer that ends the process
// on the spot, so that the next listener must finish what was under way.

namespace vell {

enum class FiringPoint {
  // Nothing is in the spool yet: the intent file is on disk, or a batch
  // holds its rows and its intent uncommitted.
  intent_written,
  spool_committed,  // the alarms are in the spool, the pulse file still holds them
  // The alarms are in the spool on disk, the pulse file still holds them:
  // a batch's unsynced commit was synced right before the rewrite.
  spool_synced,
  rewrite_written,  // the new pulse file text is in its temporary file, not renamed
  pulse_rewritten,  // the pulse file no longer holds them, their intent remains
};

using FiringObserver = void (*)(FiringPoint point);

// Installs the observer (nothing by default); not for concurrent use.
void observe_firing(FiringObserver observer);

// Called at each point.
void firing_checkpoint(FiringPoint point);

}  // namespace vell
