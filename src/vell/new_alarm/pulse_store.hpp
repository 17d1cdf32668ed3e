#pragma once
// The pulse file of an agent: <home>/pulses/<agent id>.json, a JSON array of
// {"epoch", "message"} objects. Every writer replaces the file by a rename
// while holding the lock file beside it, so that concurrent writers of one
// agent's alarms, in any thread or process, never lose one another's work.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/fs.hpp"
#include "vell/new_alarm/pulse_json.hpp"

namespace vell {

struct PulseEntry {
  std::int64_t epoch = 0;  // target, whole seconds since the Unix epoch
  std::string message;
  bool operator==(const PulseEntry&) const = default;
};

// Where the intent of fired alarms that have yet to leave the pulse file is
// kept: the intent file beside it, the agent's spool, or both (the file is
// then the newer: a firing keeps its intent in the spool only while no
// intent file is pending).
struct KeptIntent {
  bool in_file = false;
  std::optional<std::string> in_spool;  // the agent whose spool keeps it
};

// The listener's copy of its pulse file, and the stamp of the file it was read from.
struct PulseCache {
  std::vector<PulseEntry> entries;
  std::optional<platform::FileStamp> mtime;
  // Fired, but still in the file: its lock was held by another writer past
  // the listener's bound. Kept out of `entries` on every reload, so that
  // none fires twice, and taken out of the file at the next rewrite.
  std::vector<PulseEntry> unremoved;
  // Since when the lock has been found held by another process at each try.
  std::optional<std::chrono::steady_clock::time_point> lock_busy_since;
  KeptIntent kept_intent;
};

// How long the listener waits for the writers' lock before it leaves its
// rewrite for a later pass: well within one poll interval.
inline constexpr std::chrono::milliseconds kListenerLockLimit{100};
// How long `add_alarm` waits for it before it gives up, writing nothing.
inline constexpr std::chrono::milliseconds kAlarmLockLimit{5000};

// <pulses_dir>/<agent id>.json; creates the pulses directory when missing.
[[nodiscard]] std::filesystem::path pulse_file_path(std::string_view agent_id);

// The lock file that serialises the writers of `pulse_file`.
[[nodiscard]] std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file);

// Never fails: a missing, unreadable or malformed file yields fewer entries.
[[nodiscard]] PulseCache load_pulse_cache(const std::filesystem::path& path);

// The entries of a pulse file's text by the reading rule; nothing when the
// text is not a pulse array at all.
[[nodiscard]] std::optional<std::vector<PulseEntry>> parse_pulse_entries(std::string_view text);

// The entries of a pulse file by the reading rule, for readers that must
// tell "no alarms" from "a file that cannot be used": a missing file holds
// none; one that cannot be read or is not a pulse array is an error that says which.
[[nodiscard]] std::expected<std::vector<PulseEntry>, std::string> read_pulse_entries(
    const std::filesystem::path& path);

// The entries of a parsed pulse array by the reading rule.
[[nodiscard]] std::vector<PulseEntry> entries_of(const OrderedJson& array);

// What add_alarm found in the way.
struct AlarmAdded {
  // The file it replaced could not be read as a pulse array; its old bytes
  // are kept here (<id>.json.bad, replacing an older copy).
  std::optional<std::filesystem::path> set_aside;
};

// Appends one alarm, carrying every element already in the file over
// unchanged. A file that cannot be read as a pulse array is set aside
// first, and left alone when even that fails. Silent on failure; writes
// nothing for an invalid agent id.
AlarmAdded add_alarm(std::string_view agent_id, std::int64_t epoch, std::string_view message);
// The same, with the reason when nothing was written because the lock stayed
// held by another process for `lock_limit` (the text names the lock file).
[[nodiscard]] std::expected<AlarmAdded, std::string> add_alarm_within(std::string_view agent_id,
                                                                      std::int64_t epoch,
                                                                      std::string_view message,
                                                                      std::chrono::milliseconds lock_limit);

// Replaces the file with the entries ("[]" when empty); false when that failed.
bool write_pulse_file(const std::filesystem::path& path, std::span<const PulseEntry> entries);

// `current` less one copy, the first, of each fired entry: the merge rule
// of every rewrite after a firing.
[[nodiscard]] std::vector<PulseEntry> without_fired(std::vector<PulseEntry> current,
                                                    std::span<const PulseEntry> fired);

// The file after fired alarms have been taken out of it.
struct PulseRewrite {
  bool done = true;                          // false: the lock was held past the bound, nothing written
  std::vector<PulseEntry> entries;           // what the file now holds
  std::optional<platform::FileStamp> mtime;  // its stamp, read under the lock
};

// Under the lock, re-reads the file, removes each fired entry once and
// rewrites the rest, so that alarms added since the caller's last load are
// kept. When the file cannot be read, `remaining` (the caller's own list
// without the fired entries) is written instead.
[[nodiscard]] PulseRewrite remove_fired_entries(const std::filesystem::path& path,
                                                std::span<const PulseEntry> fired,
                                                std::vector<PulseEntry> remaining,
                                                std::chrono::milliseconds lock_limit = kListenerLockLimit);

// `loaded` without one copy of each entry of `unremoved`; `unremoved` keeps
// only the entries it found (one another writer took out need not wait).
[[nodiscard]] std::vector<PulseEntry> without_unremoved(std::vector<PulseEntry> loaded,
                                                        std::vector<PulseEntry>& unremoved);

// Given the entries as the file holds them, the positions of those to remove.
using AlarmChoice = std::function<std::vector<std::size_t>(const std::vector<PulseEntry>&)>;

// Removes the alarms that `choose` picks, under the writers' lock and by the
// firing rewrite's rule: the file is read again under the lock, so alarms
// added by others meanwhile are kept. A file that cannot be read, or a
// choice of nothing, leaves the file untouched. Returns what was removed,
// in file order.
[[nodiscard]] std::expected<std::vector<PulseEntry>, std::string> remove_alarms(
    const std::filesystem::path& path, const AlarmChoice& choose);

}  // namespace vell
