/*
 * Adds, reads and removes the alarms an agent keeps in a JSON file, and replaces that file by
 * writing a temporary copy beside it and renaming it into place. add_alarm_within,
 * remove_fired_entries and remove_alarms share one shape: take the writers' lock, read the file,
 * edit the list, rewrite it. The lock object lives until the function returns, so no other lock
 * holder can change the file between the read and the rename. Adding works on the parsed JSON
 * elements, while removing works on PulseEntry lists and writes back just epoch and message.
 * write_pulse_file takes no lock itself; the removing functions call it with theirs held.
 */
#include "vell/new_alarm/pulse_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "common/text/utf8.hpp"
#include "common/vellery/agent_id.hpp"
#include "common/vellery/home.hpp"
#include "vell/new_alarm/firing_checkpoint.hpp"
#include "vell/new_alarm/pulse_json.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

// The writers' lock for a scope, waited for at most `limit`: no holder (a
// stopped process, a stalled disk) may freeze the caller. `held_elsewhere`
// when another process held it throughout. If the lock file cannot be opened
// the write goes ahead unlocked: it would most likely fail on its own, and a
// missing lock must not make an alarm vanish silently where it could be written.
struct WritersLock {
  // Empty when another process held the lock and also when the lock file could not be opened;
  // held_elsewhere tells the two apart.
  std::optional<platform::FileLock> lock;
  bool held_elsewhere = false;
};

WritersLock lock_writers(const fs::path& pulse_file, std::chrono::milliseconds limit) {
  auto lock = platform::FileLock::acquire_within(pulse_lock_path(pulse_file), limit);
  if (lock) return WritersLock{std::move(*lock), false};
  // Callers give up only on kHeldElsewhere; with another error they see no lock and a false flag,
  // and go on to write.
  return WritersLock{std::nullopt, lock.error() == platform::FileLock::kHeldElsewhere};
}

// One copy of each of `removed` taken out of `entries`, in a single pass;
// the entries of `removed` that were found are appended to `found`.
std::vector<PulseEntry> remove_once(std::vector<PulseEntry> entries, std::span<const PulseEntry> removed,
                                    std::vector<PulseEntry>* found) {
  // Counts the copies still to be taken out for each epoch and message. The keys view the strings
  // of `removed`, which must stay unchanged while the map is in use. With (5, "a") twice in
  // `removed` and three times in `entries`, the first two go and the third stays.
  std::map<std::pair<std::int64_t, std::string_view>, std::size_t> to_remove;
  for (const auto& entry : removed) ++to_remove[{entry.epoch, entry.message}];
  std::vector<PulseEntry> kept;
  for (auto& entry : entries) {
    const auto match = to_remove.find({entry.epoch, entry.message});
    // A used-up key stays in the map with count zero, so the count has to be tested as well as the
    // match.
    if (match != to_remove.end() && match->second > 0) {
      --match->second;
      if (found != nullptr) found->push_back(entry);
      continue;
    }
    // The message is moved out only after the lookup that reads it.
    kept.push_back(std::move(entry));
  }
  return kept;
}

// Writes `content` beside `target` and renames it into place; false when
// either step fails, and then the temporary file is removed: half a file
// left there would only be taken for something by whoever looks.
bool replace_with(const fs::path& target, const fs::path& temporary, std::string_view content) {
  if (!platform::write_file(temporary, content)) {
    platform::remove_file(temporary);
    return false;
  }
  // Here the temporary file is complete and the target still has its old content.
  firing_checkpoint(FiringPoint::rewrite_written);
  if (!platform::replace_file(temporary, target)) {
    platform::remove_file(temporary);
    return false;
  }
  // The rename has already taken effect, so the flush has no say in the result.
  platform::flush_file(target);
  return true;
}

// Stays in the target's own directory, because a rename replaces a file in one step only within
// one file system. "a1.json" gives "a1.json.tmp"; a name that has no strict UTF-8 form gets the
// fixed fallback. The name is the same for each writer of a file, so the lock also keeps two of
// them from filling it at once.
fs::path temporary_for(const fs::path& path) {
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const auto name = path.has_filename() ? path_to_utf8_strict(path.filename()) : std::nullopt;
  return directory / (name ? path_from_utf8(*name + ".tmp") : fs::path("new_alarm.json.tmp"));
}

std::string render_entries(std::span<const PulseEntry> entries) {
  if (entries.empty()) return "[]";
  OrderedJson array = OrderedJson::array();
  for (const auto& entry : entries) {
    array.push_back(OrderedJson{{"epoch", entry.epoch}, {"message", entry.message}});
  }
  return render_pretty(array).value_or("[]");
}

}  // namespace

fs::path pulse_file_path(std::string_view agent_id) {
  return pulses_dir() / path_from_utf8(fmt::format("{}.json", agent_id));
}

// The lock needs a file of its own: the pulse file is replaced by each rename, and a lock on it
// would stay with the old one. The suffix is appended to the name, so "a1.json" gives
// "a1.json.lock".
fs::path pulse_lock_path(const fs::path& pulse_file) {
  fs::path lock = pulse_file;
  lock += ".lock";
  return lock;
}

std::optional<std::vector<PulseEntry>> parse_pulse_entries(std::string_view text) {
  auto array = parse_pulse_array(text);
  if (!array) return std::nullopt;
  return entries_of(*array);
}

// Skips an unusable element without giving up the rest, and keeps file order. [7, {"epoch": 5,
// "message": "a"}, {"epoch": 6}] yields the single entry (5, "a").
std::vector<PulseEntry> entries_of(const OrderedJson& array) {
  std::vector<PulseEntry> entries;
  for (const auto& element : array) {
    if (!element.is_object()) continue;
    const auto epoch = element.find("epoch");
    const auto message = element.find("message");
    if (epoch == element.end() || message == element.end() || !message->is_string()) continue;
    const auto value = signed_integer(*epoch);
    if (!value) continue;
    entries.push_back(PulseEntry{*value, message->get<std::string>()});
  }
  return entries;
}

std::expected<std::vector<PulseEntry>, std::string> read_pulse_entries(const fs::path& path) {
  if (!platform::path_exists(path)) return std::vector<PulseEntry>{};
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(fmt::format("cannot be read: {}", text.error()));
  auto entries = parse_pulse_entries(*text);
  if (!entries) return std::unexpected(std::string("is not a JSON array of alarms"));
  return std::move(*entries);
}

PulseCache load_pulse_cache(const fs::path& path) {
  if (!platform::path_exists(path)) return {};
  // The stamp is taken before the text is read. If a writer replaces the file in between, newer
  // entries carry an older stamp and a later comparison shows a difference; the other order would
  // hide the change.
  PulseCache cache{.entries = {},
                   .mtime = platform::file_stamp(path),
                   .unremoved = {},
                   .lock_busy_since = {},
                   .kept_intent = {}};
  if (auto text = platform::read_file(path)) {
    cache.entries = parse_pulse_entries(*text).value_or(std::vector<PulseEntry>{});
  }
  return cache;
}

namespace {

// Keeps the bytes of a pulse file that cannot be read as a pulse array:
// copied when they could be read, otherwise the file itself is moved.
bool set_aside(const fs::path& path, const fs::path& bad,
               const std::expected<std::string, std::string>& text) {
  if (!text) return platform::replace_file(path, bad).has_value();
  // The original stays in place while its bytes are copied, until the caller's rename replaces it.
  if (!platform::write_file(bad, *text)) {
    platform::remove_file(bad);
    return false;
  }
  platform::flush_file(bad);
  return true;
}

}  // namespace

AlarmAdded add_alarm(std::string_view agent_id, std::int64_t epoch, std::string_view message) {
  // A lock timeout turns into an empty AlarmAdded here; callers that need the reason use
  // add_alarm_within.
  return add_alarm_within(agent_id, epoch, message, kAlarmLockLimit).value_or(AlarmAdded{});
}

std::expected<AlarmAdded, std::string> add_alarm_within(std::string_view agent_id, std::int64_t epoch,
                                                        std::string_view message,
                                                        std::chrono::milliseconds lock_limit) {
  // An invalid id is answered before any path is formed, and as an empty AlarmAdded rather than an
  // error.
  if (!valid_agent_id(agent_id)) return {};
  const fs::path path = pulse_file_path(agent_id);
  const fs::path temporary = temporary_for(path);
  const auto lock = lock_writers(path, lock_limit);
  if (lock.held_elsewhere) {
    return std::unexpected(fmt::format("the lock file {} stayed held by another process for {} ms",
                                       path_to_utf8(pulse_lock_path(path)), lock_limit.count()));
  }

  AlarmAdded added;
  PulseArray list;
  if (platform::path_exists(path)) {
    const auto text = platform::read_file(path);
    // A file that cannot be read and one that does not parse both leave `current` empty, and both
    // are set aside below.
    auto current = text ? parse_carried_array(*text) : std::nullopt;
    if (current) {
      list = std::move(*current);
    } else {
      fs::path bad = path;
      bad += ".bad";
      // Going on would replace the only copy of the old bytes.
      if (!set_aside(path, bad, text)) return added;
      added.set_aside = bad;
    }
  }
  const std::string text(message);
  // The message is stored under "purpose" too, a key that entries_of does not look at.
  list.push_back({OrderedJson{{"epoch", epoch}, {"message", text}, {"purpose", text}}, {}});
  const auto rendered = render_pretty(list);
  if (!rendered) return added;
  (void)replace_with(path, temporary, *rendered);
  return added;
}

bool write_pulse_file(const fs::path& path, std::span<const PulseEntry> entries) {
  return replace_with(path, temporary_for(path), render_entries(entries));
}

std::vector<PulseEntry> without_fired(std::vector<PulseEntry> current, std::span<const PulseEntry> fired) {
  return remove_once(std::move(current), fired, nullptr);
}

PulseRewrite remove_fired_entries(const fs::path& path, std::span<const PulseEntry> fired,
                                  std::vector<PulseEntry> remaining, std::chrono::milliseconds lock_limit) {
  const auto lock = lock_writers(path, lock_limit);
  if (lock.held_elsewhere) return PulseRewrite{.done = false, .entries = {}, .mtime = std::nullopt};
  // Stays empty when the file cannot be read or is not an array, which selects `remaining` below.
  std::optional<std::vector<PulseEntry>> current;
  if (auto text = platform::read_file(path)) current = parse_pulse_entries(*text);

  PulseRewrite rewrite;
  // If the file holds A, B and C, with C added since the caller's load, and A fired, this keeps B
  // and C; the caller's `remaining` would hold B alone.
  rewrite.entries = current ? without_fired(std::move(*current), fired) : std::move(remaining);
  write_pulse_file(path, rewrite.entries);
  // Taken before the lock is released, so that a later writer's change shows as a different stamp
  // instead of passing for this rewrite.
  rewrite.mtime = platform::file_stamp(path);
  return rewrite;
}

std::expected<std::vector<PulseEntry>, std::string> remove_alarms(const fs::path& path,
                                                                  const AlarmChoice& choose) {
  const auto lock = lock_writers(path, kAlarmLockLimit);
  if (lock.held_elsewhere) {
    return std::unexpected(fmt::format("the lock file {} stayed held by another process for {} ms",
                                       path_to_utf8(pulse_lock_path(path)), kAlarmLockLimit.count()));
  }
  auto current = read_pulse_entries(path);
  if (!current) return std::unexpected(current.error());
  // The choice runs with the lock held, so a slow one keeps other writers waiting. Its positions
  // refer to this list, not to one the caller read earlier.
  const auto chosen = choose(*current);
  // Repeated positions collapse in the set, and those past the end are never asked for: {2, 2, 9}
  // on three entries removes just the last.
  const std::set<std::size_t> positions(chosen.begin(), chosen.end());
  std::vector<PulseEntry> removed, kept;
  for (std::size_t i = 0; i < current->size(); ++i) {
    ((positions.contains(i)) ? removed : kept).push_back(std::move((*current)[i]));
  }
  if (removed.empty()) return removed;
  write_pulse_file(path, kept);
  // write_pulse_file is silent; read back to know the alarms are gone.
  const auto after = read_pulse_entries(path);
  // Compares counts: with one of three alarms removed, two must remain, and a failed write that
  // left the old file would still show three.
  if (!after || after->size() != kept.size()) {
    return std::unexpected(std::string("could not be rewritten"));
  }
  return removed;
}

std::vector<PulseEntry> without_unremoved(std::vector<PulseEntry> loaded,
                                          std::vector<PulseEntry>& unremoved) {
  if (unremoved.empty()) return loaded;
  std::vector<PulseEntry> found;
  auto kept = remove_once(std::move(loaded), unremoved, &found);
  // With A and B unremoved and A and C loaded, C is returned and A stays in the list; B is dropped
  // from it because the file no longer holds it.
  unremoved = std::move(found);
  return kept;
}

}  // namespace vell
