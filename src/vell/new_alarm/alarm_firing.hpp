#pragma once
// Firing due alarms: each becomes a "TIMED PULSE" message from the agent to
// itself in its own spool, and leaves the pulse file. Runs on the listener's
// thread only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/platform/fs.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/store_error.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell {

// The smallest epoch strictly after now_secs(), or nothing.
[[nodiscard]] std::optional<std::int64_t> next_due_epoch(const std::vector<PulseEntry>& entries);

struct FireOutcome {
  std::vector<PulseEntry> remaining;  // not yet due, in their previous order
  std::vector<PulseEntry> fired;      // fired, in file order
};

// Fires every entry whose epoch is now_secs() or earlier: stored in one
// spool transaction, or one at a time (each with its own outcome line)
// when that fails or tracing is on.
[[nodiscard]] FireOutcome fire_due(const std::vector<PulseEntry>& entries, std::string_view agent_id);

// How an alarm reaches the spool; a parameter only so that tests can make it fail.
using SpoolWrite = std::expected<void, StoreError> (*)(std::string_view agent_id, std::string_view from_id,
                                                       std::string_view body,
                                                       const std::filesystem::path& vellery);

// Stores the alarm message in the agent's spool. Every failure, an exception
// from the store included, ends in a line on standard error, never in the
// caller.
void fire_alarm(const PulseEntry& entry, std::string_view agent_id);
void fire_alarm(const PulseEntry& entry, std::string_view agent_id, SpoolWrite write);

// "TIMED PULSE (target={}; fired={}): {}".
[[nodiscard]] std::string timed_pulse_body(std::string_view target, std::string_view fired,
                                           std::string_view message);

// A listener killed inside a firing left its intent in the spool or in the
// intent file beside the pulse file: stores the alarms of it that did not
// reach the spool, takes them out of the pulse file if they are still
// there, and removes the intent.
// While the pulse file's lock stays held elsewhere, returns the alarms still
// to take out (the cache's `unremoved`) and keeps the intent until then.
// The forms with a SpoolConnection store through the listener's held
// connection; the others open one of their own for the call.
[[nodiscard]] std::vector<PulseEntry> complete_interrupted_firing(const std::filesystem::path& pulse_file,
                                                                  std::string_view agent_id);
[[nodiscard]] std::vector<PulseEntry> complete_interrupted_firing(const std::filesystem::path& pulse_file,
                                                                  SpoolConnection& spool);

// The start-up scan: completes an interrupted firing, then loads the pulse file and fires what became due
// while no listener ran. The cache's stamp is that of the file as it was read, or of the listener's own
// rewrite, so a change by another writer in the meantime still counts as a change.
[[nodiscard]] PulseCache scan_pulse_file(const std::filesystem::path& pulse_file, std::string_view agent_id);
[[nodiscard]] PulseCache scan_pulse_file(const std::filesystem::path& pulse_file, SpoolConnection& spool);

struct DrainOutcome {
  std::size_t fired = 0;
  // When something fired: the pulse file's stamp right after the rewrite.
  std::optional<platform::FileStamp> mtime;
  // The fired alarms still have to leave the pulse file (take_out_fired).
  bool take_out_pending = false;
};

// Fires what is due and takes it out of `entries` and of the pulse file;
// `entries` then holds what the file holds, alarms that other writers added
// in the meantime included. What is due is read again from the file under
// its lock: an alarm cancelled since `entries` was loaded does not fire.
// With no cache to remember what fired, this form fires nothing while the
// lock is held elsewhere.
DrainOutcome drain_due_into_cache(std::vector<PulseEntry>& entries, std::string_view agent_id,
                                  const std::filesystem::path& pulse_file);
// The listener's form: also retries taking out what fired earlier while the
// lock was held elsewhere (the cache's `unremoved`), and records the stamp
// of its own rewrite in the cache. When the lock stays held elsewhere for a
// second, it fires from the cache and leaves the rewrite for a later pass.
DrainOutcome drain_due_into_cache(PulseCache& cache, std::string_view agent_id,
                                  const std::filesystem::path& pulse_file);

// The listener's form in two halves, so that a fired alarm's line does not
// wait for the rewrite of the pulse file: fire_due_into_cache stores what
// is due with its intent, and keeps the fired alarms in the
// cache's `unremoved`; take_out_fired, called once the lines are out,
// takes them out of the pulse file under its lock and removes the intent.
// A crash in between is completed by the next listener like any
// interrupted firing: the intent's alarms are found in the spool and only
// leave the file.
DrainOutcome fire_due_into_cache(PulseCache& cache, std::string_view agent_id,
                                 const std::filesystem::path& pulse_file);
DrainOutcome fire_due_into_cache(PulseCache& cache, SpoolConnection& spool,
                                 const std::filesystem::path& pulse_file);
// The listener's form removes an intent kept in the spool through its held
// connection; the other opens one of its own when it has to.
void take_out_fired(PulseCache& cache, const std::filesystem::path& pulse_file, const DrainOutcome& firing);
void take_out_fired(PulseCache& cache, SpoolConnection& spool, const std::filesystem::path& pulse_file,
                    const DrainOutcome& firing);

}  // namespace vell
