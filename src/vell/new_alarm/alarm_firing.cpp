#include "vell/new_alarm/alarm_firing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "common/spool/spool.hpp"
#include "common/text/quote.hpp"
#include "common/time/clock.hpp"
#include "common/time/time_text.hpp"
#include "common/vellery/home.hpp"
#include "vell/new_alarm/firing_checkpoint.hpp"
#include "vell/new_alarm/firing_intent.hpp"
#include "vell/new_alarm/pulse_reading.hpp"
#include "vell/poll/output.hpp"

namespace vell {

namespace {

std::int64_t now() { return static_cast<std::int64_t>(now_secs()); }

void trace(std::string_view line) {
  if (trace_enabled()) print_plain_error(line);
}

std::string entry_list(const std::vector<PulseEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", entries[i].epoch, debug_quoted(entries[i].message));
  }
  return out + "]";
}

}  // namespace

std::optional<std::int64_t> next_due_epoch(const std::vector<PulseEntry>& entries) {
  const std::int64_t current = now();
  std::optional<std::int64_t> next;
  for (const auto& entry : entries) {
    if (entry.epoch > current && (!next || entry.epoch < *next)) next = entry.epoch;
  }
  return next;
}

std::string timed_pulse_body(std::string_view target, std::string_view fired, std::string_view message) {
  // Put together in one allocation: a start-up may form thousands at once.
  constexpr std::string_view kHead = "TIMED PULSE (target=";
  constexpr std::string_view kFired = "; fired=";
  constexpr std::string_view kMessage = "): ";
  std::string body;
  body.reserve(kHead.size() + target.size() + kFired.size() + fired.size() + kMessage.size() +
               message.size());
  body += kHead;
  body += target;
  body += kFired;
  body += fired;
  body += kMessage;
  body += message;
  return body;
}

namespace {

// One alarm on its way to the spool, its message body fixed before anything is stored.
struct Firing {
  PulseEntry entry;
  std::string body;
};

Firing prepare(const PulseEntry& entry, std::string_view fired, std::string_view target) {
  return Firing{.entry = entry, .body = timed_pulse_body(target, fired, entry.message)};
}

Firing prepare(const PulseEntry& entry) {
  const std::string fired = local_iso_time(std::chrono::system_clock::now());
  return prepare(entry, fired, local_iso_time(entry.epoch));
}

// The alarms of one batch fire at one moment: the fired time is read once
// for all of them, the zone is looked up once, and each target second is
// rendered once.
std::vector<Firing> prepare_all(const std::vector<PulseEntry>& due) {
  const LocalIsoTimes local;
  const std::string fired = local.at(std::chrono::system_clock::now());
  std::map<std::int64_t, std::string> targets;
  std::vector<Firing> firings;
  firings.reserve(due.size());
  for (const auto& entry : due) {
    auto target = targets.find(entry.epoch);
    if (target == targets.end()) target = targets.emplace(entry.epoch, local.at(entry.epoch)).first;
    firings.push_back(prepare(entry, fired, target->second));
  }
  return firings;
}

void trace_firing(const Firing& firing) {
  if (!trace_enabled()) return;
  print_plain_error(fmt::format("[FIRE] epoch={} target={} message={}\n", firing.entry.epoch,
                                local_iso_time(firing.entry.epoch), firing.entry.message));
}

// A failure of the store: its error, or nothing when it ended abnormally.
using StoreFailure = std::optional<StoreError>;

void report(std::string_view agent_id, const std::expected<void, StoreFailure>& stored) {
  if (stored) {
    trace(fmt::format("[FIRE] spooled to {}\n", agent_id));
  } else if (!stored.error()) {
    print_plain_error(fmt::format("[FIRE-PANIC] {}: {}\n", agent_id, "Any { .. }"));
  } else {
    print_plain_error(
        fmt::format("[FIRE-ERROR] spool write failed for {}: {}\n", agent_id, stored.error()->display()));
  }
}

// One guarded insert and its own outcome line.
void store_one(const Firing& firing, std::string_view agent_id, SpoolWrite write) {
  trace_firing(firing);
  std::expected<void, StoreFailure> stored;
  try {
    if (auto written = write(agent_id, agent_id, firing.body, vellery_dir()); !written) {
      stored = std::unexpected(std::move(written.error()));
    }
  } catch (...) {
    // Whatever the store throws (a ThreadStop from its clock included) stops
    // this alarm only; the listener goes on with the next one.
    stored = std::unexpected(std::nullopt);
  }
  report(agent_id, stored);
}

using BatchStart = std::expected<SpoolBatch, StoreFailure>;

BatchStart begin_batch(SpoolConnection& spool, BatchCommit commit_level = BatchCommit::synced) {
  try {
    auto batch = SpoolBatch::begin(spool, vellery_dir(), commit_level);
    if (batch) return std::move(*batch);
    return std::unexpected(std::move(batch.error()));
  } catch (...) {
    return std::unexpected(std::nullopt);
  }
}

// Every insert of the batch guarded as a single one is; anything less than
// a commit of all of them rolls the whole batch back. `intent`, when given,
// is kept in the same transaction, and the commit is the point where the
// rows and it reach the spool together.
std::expected<void, StoreFailure> store_batch(std::span<const Firing> firings, std::string_view agent_id,
                                              SpoolBatch& batch, const std::string* intent = nullptr) {
  try {
    for (const auto& firing : firings) {
      if (auto inserted = batch.insert(agent_id, firing.body); !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
    }
    if (intent != nullptr) {
      if (auto kept = batch.keep_intent(*intent); !kept) return std::unexpected(std::move(kept.error()));
      firing_checkpoint(FiringPoint::intent_written);
    }
    if (auto committed = batch.commit(); !committed) return std::unexpected(std::move(committed.error()));
    return {};
  } catch (...) {
    return std::unexpected(std::nullopt);
  }
}

// What became of a batch: `failed` is its failure when it did not commit
// (rolled back, nothing of it stored), nothing when it committed or never began.
struct BatchRun {
  std::optional<StoreFailure> failed;
};

// The alarms one at a time, each with its own line, after the batch `run`
// could not store them: a spool that cannot even begin the batch gives
// every alarm its reason, and a batch that failed on the way lets its
// alarms go one at a time, so that one bad insert costs no other alarm.
// Tracing tells the outcome of each insert, so it takes them one at a time.
void store_each(std::span<const Firing> firings, std::string_view agent_id, BatchStart batch,
                const BatchRun& run) {
  if (firings.empty()) return;
  if (trace_enabled()) {
    if (batch) batch = std::unexpected(std::nullopt);  // its lock is not held across the inserts
    for (const auto& firing : firings) store_one(firing, agent_id, spool_message);
    return;
  }
  if (!batch && !run.failed) {
    for (std::size_t i = 0; i < firings.size(); ++i) report(agent_id, std::unexpected(batch.error()));
    return;
  }
  batch = std::unexpected(std::nullopt);  // rolled back unless committed
  if (firings.size() == 1) {
    report(agent_id, std::unexpected(run.failed.value_or(std::nullopt)));
    return;
  }
  for (const auto& firing : firings) store_one(firing, agent_id, spool_message);
}

// Stores the alarms in one transaction, each with its own line when that
// fails (store_each).
void store_all(std::span<const Firing> firings, std::string_view agent_id, BatchStart batch) {
  if (firings.empty()) return;
  BatchRun run;
  if (batch && !trace_enabled()) {
    const auto stored = store_batch(firings, agent_id, *batch);
    batch = std::unexpected(std::nullopt);  // rolled back unless committed
    if (stored) return;
    run.failed = stored.error();
  }
  store_each(firings, agent_id, std::move(batch), run);
}

// The due entries of `entries` (epoch now or earlier) and the rest, each in file order.
FireOutcome split_due(std::vector<PulseEntry> entries) {
  const std::int64_t current = now();
  FireOutcome outcome;
  for (auto& entry : entries)
    (entry.epoch > current ? outcome.remaining : outcome.fired).push_back(std::move(entry));
  return outcome;
}

bool any_due(const std::vector<PulseEntry>& entries) {
  const std::int64_t current = now();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const PulseEntry& entry) { return entry.epoch <= current; });
}

std::vector<PulseEntry> joined(std::vector<PulseEntry> first, const std::vector<PulseEntry>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Stores the fired alarms with their intent, so that a crash from here
// until the intent is removed can be completed by the next listener.
// `earlier` fired before and is in the spool already; the intent carries
// it only so that it still leaves the pulse file.
//
// A batch keeps the intent in the spool beside its rows: both commit
// together, and whoever finds the intent there knows that its alarms are
// stored. That commit is not synced: a killed listener loses nothing of
// it, and the sync a power loss calls for is needed only before the pulse
// file lets go of the alarms (spool_on_disk), which comes after their
// lines. Where rows are committed one at a time (the batch failed, tracing
// is on, no batch could begin), the intent goes to the intent file first,
// synced, and tells the next listener which alarms may still be missing;
// each of those commits is synced. An intent file still pending keeps a
// firing on that course too: the file stays the newest intent.
void store_with_intent(const std::filesystem::path& pulse_file, SpoolConnection& spool,
                       std::span<const Firing> firings, const std::vector<PulseEntry>& earlier,
                       std::optional<PulsePrefix> before, PulsePrefix after, KeptIntent& kept) {
  const bool keeps_in_spool = !firings.empty() && !trace_enabled() && !kept.in_file;
  BatchStart batch = firings.empty()
                         ? BatchStart(std::unexpected(std::nullopt))
                         : begin_batch(spool, keeps_in_spool ? BatchCommit::unsynced : BatchCommit::synced);
  FiringIntent intent{.spool_after = std::nullopt, .before = before, .after = after, .alarms = {}};
  if (batch) intent.spool_after = batch->last_id();
  // The bodies are copied in only for the intent file: the spool's leaves them out.
  intent.alarms.reserve(firings.size() + earlier.size());
  for (const auto& firing : firings) intent.alarms.push_back(IntentAlarm{firing.entry, std::nullopt});
  for (const auto& entry : earlier) intent.alarms.push_back(IntentAlarm{entry, std::nullopt});
  const std::string& agent_id = spool.agent_id();
  BatchRun run;
  if (batch && keeps_in_spool) {
    if (const auto text = intent_text(intent)) {
      const auto stored = store_batch(firings, agent_id, *batch, &*text);
      batch = std::unexpected(std::nullopt);  // rolled back unless committed
      if (stored) {
        kept.in_spool = agent_id;
        firing_checkpoint(FiringPoint::spool_committed);
        return;
      }
      run.failed = stored.error();
    } else {
      // No text, so no intent at all: the rows are stored synced, as off this course.
      batch = std::unexpected(std::nullopt);
      batch = begin_batch(spool);
    }
  }
  for (std::size_t i = 0; i < firings.size(); ++i) intent.alarms[i].body = firings[i].body;
  if (write_intent(intent_path(pulse_file), intent)) kept.in_file = true;
  firing_checkpoint(FiringPoint::intent_written);
  if (run.failed) {
    store_each(firings, agent_id, std::move(batch), run);
  } else {
    store_all(firings, agent_id, std::move(batch));
  }
  firing_checkpoint(FiringPoint::spool_committed);
}

// Makes the spool's copy of the fired alarms durable before the pulse file
// lets go of them, so that a power loss never finds an alarm in neither.
// Only an intent kept in the spool stands for rows committed unsynced (a
// batch's, store_with_intent); the sync of the log also takes along the
// drains' and marks' unsynced commits. False when the sync failed: the
// alarms stay in the file and their intent with them, and a later take-out
// or the next listener tries again. A sync that comes twice costs one more
// sync, never an alarm.
bool spool_on_disk(const KeptIntent& kept, SpoolConnection* spool) {
  if (kept.in_spool) {
    std::optional<SpoolConnection> own;
    if (spool == nullptr) spool = &own.emplace(*kept.in_spool);
    if (!spool->sync_log(vellery_dir())) return false;
  }
  firing_checkpoint(FiringPoint::spool_synced);
  return true;
}

// The fired alarms have left the pulse file: their intent goes, from
// wherever it is kept. The spool's is removed through `spool` when given.
void drop_kept_intent(const std::filesystem::path& pulse_file, KeptIntent& kept,
                      SpoolConnection* spool = nullptr) {
  if (kept.in_file) {
    remove_intent(intent_path(pulse_file));
    kept.in_file = false;
  }
  if (!kept.in_spool) return;
  std::optional<SpoolConnection> own;
  if (spool == nullptr) spool = &own.emplace(*kept.in_spool);
  // Left in place when that fails: a stale intent is harmless, and the next firing replaces it.
  if (clear_kept_intent(*spool, vellery_dir())) kept.in_spool.reset();
}

// The pulse file as it is now: its entries by the reading rule, the prefix
// shape of the whole array and its stamp (taken before the read, so that a
// change meanwhile still shows as one). Nothing when it cannot be read.
struct PulseSnapshot {
  std::vector<PulseEntry> entries;
  PulsePrefix shape;
  std::optional<platform::FileStamp> mtime;
};

// The pulse file's text as read a moment ago and what it held.
struct PulseText {
  std::string text;
  PulseReading reading;
};

// `earlier`, when given, is the file read a moment ago: when the file still
// holds the same text, its reading is taken over instead of reading it again
// (a start-up with thousands of alarms due reads the file to learn that, and
// then again under the lock).
std::optional<PulseSnapshot> snapshot(const std::filesystem::path& pulse_file, PulseText* earlier = nullptr) {
  const auto read = platform::read_file_stamped(pulse_file);
  if (!read) return std::nullopt;
  if (earlier != nullptr && read->content == earlier->text) {
    return PulseSnapshot{.entries = std::move(earlier->reading.entries),
                         .shape = earlier->reading.shape,
                         .mtime = read->stamp};
  }
  auto reading = read_pulse_text(read->content);
  if (!reading) return std::nullopt;
  return PulseSnapshot{.entries = std::move(reading->entries), .shape = reading->shape, .mtime = read->stamp};
}

// How long the writers' lock may stay held elsewhere before the listener
// fires from its own copy: a writer that finishes within it (an alarm
// added or cancelled) is waited for, one that never lets go (a stopped
// process, a dead disk) holds no alarm back for longer.
constexpr std::chrono::seconds kUnlockedFiringAfter{1};

// The lock stays held elsewhere: after kUnlockedFiringAfter, fires what the
// cache holds as due. The fired alarms stay in the file, and out of the
// cache on every reload, until a later pass gets the lock; the intent file
// stays until then too.
DrainOutcome fire_unlocked(PulseCache& cache, SpoolConnection& spool,
                           const std::filesystem::path& pulse_file) {
  const auto steady_now = std::chrono::steady_clock::now();
  if (!cache.lock_busy_since) cache.lock_busy_since = steady_now;
  if (steady_now - *cache.lock_busy_since < kUnlockedFiringAfter) return {};
  FireOutcome outcome = split_due(cache.entries);
  if (outcome.fired.empty()) return {};
  const std::vector<Firing> firings = prepare_all(outcome.fired);
  // Read without the lock: every writer renames a whole file into place.
  const auto file = snapshot(pulse_file);
  std::optional<PulsePrefix> before;
  PulsePrefix after = prefix_of(outcome.remaining);
  if (file) {
    before = file->shape;
    after = prefix_of(without_fired(file->entries, joined(cache.unremoved, outcome.fired)));
  }
  store_with_intent(pulse_file, spool, firings, cache.unremoved, before, after, cache.kept_intent);
  cache.entries = std::move(outcome.remaining);
  cache.unremoved = joined(std::move(cache.unremoved), outcome.fired);
  return DrainOutcome{.fired = firings.size(), .mtime = cache.mtime};
}

// When the fired alarms leave the pulse file: in the same firing, or at
// take_out_fired after their lines are printed.
enum class TakeOut { now, later };

// One firing: under the writers' lock the file is read again and what is
// due in it fires, so that an alarm cancelled since the cache was loaded
// never fires and one added meanwhile is not lost; the spool insert and,
// unless it comes later, the rewrite happen under the same lock.
DrainOutcome fire_and_take_out(PulseCache& cache, SpoolConnection& spool,
                               const std::filesystem::path& pulse_file, TakeOut take_out = TakeOut::now,
                               PulseText* read_before = nullptr) {
  auto lock = platform::FileLock::acquire_within(pulse_lock_path(pulse_file), kListenerLockLimit);
  if (!lock && lock.error() == platform::FileLock::kHeldElsewhere) {
    return fire_unlocked(cache, spool, pulse_file);
  }
  // A lock file that cannot be opened: the firing goes ahead unlocked, as every writer's does.
  cache.lock_busy_since.reset();
  auto file = snapshot(pulse_file, read_before);
  std::vector<PulseEntry> earlier;  // fired before, found still in the file
  std::vector<PulseEntry> current;
  if (file) {
    earlier = cache.unremoved;
    current = without_unremoved(std::move(file->entries), earlier);
  } else {
    current = cache.entries;  // unreadable: the cache stands for it, as in every rewrite
  }
  FireOutcome outcome = split_due(std::move(current));
  cache.unremoved.clear();
  if (outcome.fired.empty() && earlier.empty()) {
    cache.entries = std::move(outcome.remaining);
    if (file) cache.mtime = file->mtime;
    return {};
  }
  const std::vector<Firing> firings = prepare_all(outcome.fired);
  const PulsePrefix after = prefix_of(outcome.remaining);
  store_with_intent(pulse_file, spool, firings, earlier,
                    file ? std::optional<PulsePrefix>(file->shape) : std::nullopt, after, cache.kept_intent);
  if (take_out == TakeOut::later) {
    // In the spool, and the intent stands for them until they leave the file.
    cache.entries = std::move(outcome.remaining);
    cache.unremoved = joined(std::move(earlier), outcome.fired);
    if (file) cache.mtime = file->mtime;
    return DrainOutcome{.fired = firings.size(), .mtime = cache.mtime, .take_out_pending = true};
  }
  const bool rewritten =
      spool_on_disk(cache.kept_intent, &spool) && write_pulse_file(pulse_file, outcome.remaining);
  firing_checkpoint(FiringPoint::pulse_rewritten);
  cache.entries = std::move(outcome.remaining);
  if (!rewritten) {
    // Still in the file: kept out of the cache and retried, the intent kept meanwhile.
    cache.unremoved = joined(std::move(earlier), outcome.fired);
    return DrainOutcome{.fired = firings.size(), .mtime = cache.mtime};
  }
  drop_kept_intent(pulse_file, cache.kept_intent, &spool);
  cache.mtime = platform::file_stamp(pulse_file);
  return DrainOutcome{.fired = firings.size(), .mtime = cache.mtime};
}

// Which of an interrupted firing's alarms the pulse file still holds, by
// the prefixes its intent recorded: writers other than a firing only
// append, so a file that still begins with the array the firing saw was
// not rewritten, and one that begins with what the rewrite leaves was.
// Otherwise (an alarm was cancelled meanwhile) each counts as there when
// it is.
std::vector<PulseEntry> still_in_file(const OrderedJson& array, const FiringIntent& intent) {
  std::vector<PulseEntry> fired;
  fired.reserve(intent.alarms.size());
  for (const auto& alarm : intent.alarms) fired.push_back(alarm.entry);
  if (intent.before && starts_with(array, *intent.before)) return fired;
  if (intent.after.count > 0 && starts_with(array, intent.after)) return {};
  return fired;
}

// Stores what the intent's alarms did not get into the spool.
void store_missing(SpoolConnection& spool, const FiringIntent& intent) {
  std::vector<std::string> bodies;
  std::vector<const IntentAlarm*> owners;
  for (const auto& alarm : intent.alarms) {
    if (!alarm.body) continue;
    bodies.push_back(*alarm.body);
    owners.push_back(&alarm);
  }
  if (bodies.empty()) return;
  const std::string& agent_id = spool.agent_id();
  const auto stored = stored_after(spool, agent_id, intent.spool_after.value_or(0), bodies, vellery_dir())
                          .value_or(std::vector<bool>(bodies.size(), false));
  std::vector<Firing> missing;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (stored[i]) continue;
    missing.push_back(Firing{.entry = owners[i]->entry, .body = *owners[i]->body});
  }
  if (!missing.empty()) store_all(missing, agent_id, begin_batch(spool));
}

// What a completed firing leaves for the listener: alarms still to take
// out of the pulse file (its lock was held elsewhere) and where their
// intent is kept until then.
struct Completion {
  std::vector<PulseEntry> unremoved;
  KeptIntent kept;
};

// A listener killed inside a firing left its intent in the spool, in the
// intent file, or in both (the file then being the newer, which carries
// on whatever the spool's still stood for). A spool's intent committed
// with its rows, so only an intent file can speak for alarms that never
// reached the spool.
Completion complete_firing(const std::filesystem::path& pulse_file, SpoolConnection& spool) {
  const auto path = intent_path(pulse_file);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  platform::remove_file(temporary);  // a crash before its rename: that firing had not begun
  const auto in_file = read_intent(path);
  if (!in_file) platform::remove_file(path);
  const auto kept_text = kept_intent(spool, vellery_dir()).value_or(std::nullopt);
  const auto in_spool = kept_text ? parse_intent(*kept_text) : std::nullopt;
  Completion completion;
  if (in_file) completion.kept.in_file = true;
  if (kept_text) completion.kept.in_spool = spool.agent_id();
  const FiringIntent* intent = in_file ? &*in_file : in_spool ? &*in_spool : nullptr;
  if (intent == nullptr) {
    drop_kept_intent(pulse_file, completion.kept, &spool);  // an unreadable intent says nothing
    return completion;
  }
  trace(fmt::format("[FIRE] completing an interrupted firing of {} alarms\n", intent->alarms.size()));
  if (in_file) store_missing(spool, *in_file);
  firing_checkpoint(FiringPoint::spool_committed);

  const auto lock = platform::FileLock::acquire_within(pulse_lock_path(pulse_file), kListenerLockLimit);
  if (!lock && lock.error() == platform::FileLock::kHeldElsewhere) {
    // Taken out by a later pass; the intent stays until then (the next
    // firing's intent carries them on).
    for (const auto& alarm : intent->alarms) completion.unremoved.push_back(alarm.entry);
    return completion;
  }
  const auto text = platform::read_file(pulse_file);
  const auto array = text ? parse_pulse_array(*text) : std::nullopt;
  if (array) {
    const auto entries = entries_of(*array);
    const auto kept = without_fired(entries, still_in_file(*array, *intent));
    if (kept.size() != entries.size()) {
      if (!spool_on_disk(completion.kept, &spool)) {
        // Taken out once the spool can be synced, as while the lock is held elsewhere.
        for (const auto& alarm : intent->alarms) completion.unremoved.push_back(alarm.entry);
        return completion;
      }
      (void)write_pulse_file(pulse_file, kept);
    }
  }
  firing_checkpoint(FiringPoint::pulse_rewritten);
  drop_kept_intent(pulse_file, completion.kept, &spool);
  return completion;
}

}  // namespace

FireOutcome fire_due(const std::vector<PulseEntry>& entries, std::string_view agent_id) {
  FireOutcome outcome = split_due(entries);
  const std::vector<Firing> firings = prepare_all(outcome.fired);
  SpoolConnection spool{std::string(agent_id)};
  store_all(firings, agent_id,
            firings.empty() ? BatchStart(std::unexpected(std::nullopt)) : begin_batch(spool));
  return outcome;
}

void fire_alarm(const PulseEntry& entry, std::string_view agent_id) {
  fire_alarm(entry, agent_id, spool_message);
}

void fire_alarm(const PulseEntry& entry, std::string_view agent_id, SpoolWrite write) {
  store_one(prepare(entry), agent_id, write);
}

std::vector<PulseEntry> complete_interrupted_firing(const std::filesystem::path& pulse_file,
                                                    std::string_view agent_id) {
  SpoolConnection spool{std::string(agent_id)};
  return complete_interrupted_firing(pulse_file, spool);
}

std::vector<PulseEntry> complete_interrupted_firing(const std::filesystem::path& pulse_file,
                                                    SpoolConnection& spool) {
  return complete_firing(pulse_file, spool).unremoved;
}

PulseCache scan_pulse_file(const std::filesystem::path& pulse_file, std::string_view agent_id) {
  SpoolConnection spool{std::string(agent_id)};
  return scan_pulse_file(pulse_file, spool);
}

PulseCache scan_pulse_file(const std::filesystem::path& pulse_file, SpoolConnection& spool) {
  Completion completion = complete_firing(pulse_file, spool);
  std::vector<PulseEntry> unremoved = std::move(completion.unremoved);
  // Loaded as load_pulse_cache loads it, the text and what it held kept for the firing.
  PulseCache cache;
  cache.kept_intent = std::move(completion.kept);
  std::optional<PulseText> read;
  if (platform::path_exists(pulse_file)) {
    cache.mtime = platform::file_stamp(pulse_file);
    if (auto text = platform::read_file(pulse_file)) {
      if (auto reading = read_pulse_text(*text)) {
        cache.entries = reading->entries;
        read = PulseText{.text = std::move(*text), .reading = std::move(*reading)};
      }
    }
  }
  cache.unremoved = std::move(unremoved);
  cache.entries = without_unremoved(std::move(cache.entries), cache.unremoved);
  if (any_due(cache.entries) || !cache.unremoved.empty())
    (void)fire_and_take_out(cache, spool, pulse_file, TakeOut::now, read ? &*read : nullptr);
  return cache;
}

namespace {

DrainOutcome drain_into(PulseCache& cache, SpoolConnection& spool, const std::filesystem::path& pulse_file,
                        TakeOut take_out) {
  auto& entries = cache.entries;
  trace(fmt::format("[DRAIN-DEBUG] called with {} entries\n", entries.size()));
  if (entries.empty() && cache.unremoved.empty()) {
    trace("[DRAIN-DEBUG] cache empty, returning early\n");
    return {};
  }
  if (trace_enabled()) {
    print_plain_error(
        fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now_secs(), entry_list(entries)));
  }
  DrainOutcome outcome;
  if (any_due(entries) || !cache.unremoved.empty())
    outcome = fire_and_take_out(cache, spool, pulse_file, take_out);
  trace(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}\n", outcome.fired, cache.entries.size()));
  return outcome;
}

void take_out(PulseCache& cache, SpoolConnection* spool, const std::filesystem::path& pulse_file,
              const DrainOutcome& firing) {
  if (!firing.take_out_pending || cache.unremoved.empty()) return;
  const auto lock = platform::FileLock::acquire_within(pulse_lock_path(pulse_file), kListenerLockLimit);
  // Held elsewhere: the next firing takes them out, its intent carrying them on.
  if (!lock && lock.error() == platform::FileLock::kHeldElsewhere) return;
  auto file = snapshot(pulse_file);
  std::vector<PulseEntry> fired = cache.unremoved;
  // Unreadable: the cache stands for it, as in every rewrite.
  std::vector<PulseEntry> remaining =
      file ? without_unremoved(std::move(file->entries), fired) : cache.entries;
  const bool rewritten = spool_on_disk(cache.kept_intent, spool) && write_pulse_file(pulse_file, remaining);
  firing_checkpoint(FiringPoint::pulse_rewritten);
  cache.entries = std::move(remaining);
  if (!rewritten) return;  // still in the file: the next firing tries again
  cache.unremoved.clear();
  drop_kept_intent(pulse_file, cache.kept_intent, spool);
  cache.mtime = platform::file_stamp(pulse_file);
}

}  // namespace

DrainOutcome drain_due_into_cache(PulseCache& cache, std::string_view agent_id,
                                  const std::filesystem::path& pulse_file) {
  SpoolConnection spool{std::string(agent_id)};
  return drain_into(cache, spool, pulse_file, TakeOut::now);
}

DrainOutcome fire_due_into_cache(PulseCache& cache, std::string_view agent_id,
                                 const std::filesystem::path& pulse_file) {
  SpoolConnection spool{std::string(agent_id)};
  return fire_due_into_cache(cache, spool, pulse_file);
}

DrainOutcome fire_due_into_cache(PulseCache& cache, SpoolConnection& spool,
                                 const std::filesystem::path& pulse_file) {
  return drain_into(cache, spool, pulse_file, TakeOut::later);
}

void take_out_fired(PulseCache& cache, const std::filesystem::path& pulse_file, const DrainOutcome& firing) {
  take_out(cache, nullptr, pulse_file, firing);
}

void take_out_fired(PulseCache& cache, SpoolConnection& spool, const std::filesystem::path& pulse_file,
                    const DrainOutcome& firing) {
  take_out(cache, &spool, pulse_file, firing);
}

DrainOutcome drain_due_into_cache(std::vector<PulseEntry>& entries, std::string_view agent_id,
                                  const std::filesystem::path& pulse_file) {
  PulseCache cache{.entries = std::move(entries),
                   .mtime = std::nullopt,
                   .unremoved = {},
                   .lock_busy_since = {},
                   .kept_intent = {}};
  DrainOutcome outcome = drain_due_into_cache(cache, agent_id, pulse_file);
  entries = std::move(cache.entries);
  return outcome;
}

}  // namespace vell
