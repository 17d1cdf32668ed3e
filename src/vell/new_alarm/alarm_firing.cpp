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
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", target, fired, message);
}

namespace {

// One alarm on its way to the spool, its message body fixed before anything is stored.
struct Firing {
  PulseEntry entry;
  std::string body;
  std::string target;  // for the trace line
};

Firing prepare(const PulseEntry& entry, const std::string& fired, std::string target) {
  std::string body = timed_pulse_body(target, fired, entry.message);
  return Firing{.entry = entry, .body = std::move(body), .target = std::move(target)};
}

Firing prepare(const PulseEntry& entry) {
  const std::string fired = local_iso_time(std::chrono::system_clock::now());
  return prepare(entry, fired, local_iso_time(entry.epoch));
}

// The alarms of one batch fire at one moment: the fired time is read once
// for all of them, and each target second is rendered once (every
// rendering asks the system about its time zone afresh).
std::vector<Firing> prepare_all(const std::vector<PulseEntry>& due) {
  const std::string fired = local_iso_time(std::chrono::system_clock::now());
  std::map<std::int64_t, std::string> targets;
  std::vector<Firing> firings;
  firings.reserve(due.size());
  for (const auto& entry : due) {
    auto target = targets.find(entry.epoch);
    if (target == targets.end()) target = targets.emplace(entry.epoch, local_iso_time(entry.epoch)).first;
    firings.push_back(prepare(entry, fired, target->second));
  }
  return firings;
}

void trace_firing(const Firing& firing) {
  if (!trace_enabled()) return;
  print_plain_error(fmt::format("[FIRE] epoch={} target={} message={}\n", firing.entry.epoch, firing.target,
                                firing.entry.message));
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

BatchStart begin_batch(std::string_view agent_id) {
  try {
    auto batch = SpoolBatch::begin(agent_id, vellery_dir());
    if (batch) return std::move(*batch);
    return std::unexpected(std::move(batch.error()));
  } catch (...) {
    return std::unexpected(std::nullopt);
  }
}

// Every insert of the batch guarded as a single one is; anything less than
// a commit of all of them rolls the whole batch back.
std::expected<void, StoreFailure> store_batch(std::span<const Firing> firings, std::string_view agent_id,
                                              SpoolBatch& batch) {
  try {
    for (const auto& firing : firings) {
      if (auto inserted = batch.insert(agent_id, firing.body); !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
    }
    if (auto committed = batch.commit(); !committed) return std::unexpected(std::move(committed.error()));
    return {};
  } catch (...) {
    return std::unexpected(std::nullopt);
  }
}

// Stores the alarms in one transaction, each with its own line when that
// fails: a spool that cannot even begin the batch gives every alarm its
// reason, and a batch that fails on the way is rolled back and its alarms
// go one at a time, so that one bad insert costs no other alarm. Tracing
// tells the outcome of each insert, so it takes them one at a time.
void store_all(std::span<const Firing> firings, std::string_view agent_id, BatchStart batch) {
  if (firings.empty()) return;
  if (trace_enabled()) {
    if (batch) batch = std::unexpected(std::nullopt);  // its lock is not held across the inserts
    for (const auto& firing : firings) store_one(firing, agent_id, spool_message);
    return;
  }
  if (!batch) {
    for (std::size_t i = 0; i < firings.size(); ++i) report(agent_id, std::unexpected(batch.error()));
    return;
  }
  const auto stored = store_batch(firings, agent_id, *batch);
  batch = std::unexpected(std::nullopt);  // rolled back unless committed
  if (stored) return;
  if (firings.size() == 1) {
    report(agent_id, stored);
    return;
  }
  for (const auto& firing : firings) store_one(firing, agent_id, spool_message);
}

// Fires the due entries as one batch. With a pulse file, the intent file is
// written first, so that a crash from here to the rewrite can be completed
// by the next listener.
FireOutcome fire_batch(const std::vector<PulseEntry>& entries, std::string_view agent_id,
                       const std::filesystem::path* pulse_file) {
  const std::int64_t current = now();
  FireOutcome outcome;
  for (const auto& entry : entries) {
    (entry.epoch > current ? outcome.remaining : outcome.fired).push_back(entry);
  }
  if (outcome.fired.empty()) return outcome;
  const std::vector<Firing> firings = prepare_all(outcome.fired);

  FiringIntent intent;
  if (pulse_file != nullptr) describe_pulse_file(intent, *pulse_file, outcome.fired, outcome.remaining);
  BatchStart batch = begin_batch(agent_id);
  if (pulse_file != nullptr) {
    if (batch) intent.spool_after = batch->last_id();
    intent.alarms.reserve(firings.size());
    for (const auto& firing : firings) intent.alarms.push_back(IntentAlarm{firing.entry, firing.body});
    (void)write_intent(intent_path(*pulse_file), intent);
    firing_checkpoint(FiringPoint::intent_written);
  }
  store_all(firings, agent_id, std::move(batch));
  firing_checkpoint(FiringPoint::spool_committed);
  return outcome;
}

// The end of a firing: the pulse file without the fired alarms, then no intent.
PulseRewrite finish_firing(const std::filesystem::path& pulse_file, FireOutcome& outcome) {
  PulseRewrite rewrite = remove_fired_entries(pulse_file, outcome.fired, std::move(outcome.remaining));
  firing_checkpoint(FiringPoint::pulse_rewritten);
  remove_intent(intent_path(pulse_file));
  return rewrite;
}

// Whether the pulse file still holds what an interrupted firing fired.
bool still_holds_fired(const std::filesystem::path& pulse_file, const FiringIntent& intent) {
  const auto lock = platform::FileLock::acquire(pulse_lock_path(pulse_file));
  const auto text = platform::read_file(pulse_file);
  if (!text) return false;
  const auto array = parse_pulse_array(*text);
  if (!array) return false;
  if (intent.before && starts_with(*array, *intent.before)) return true;
  if (starts_with(*array, intent.after)) return false;
  // Rewritten by someone else meanwhile: the fired alarms count as still
  // there when they are.
  const auto entries = entries_of(*array);
  for (const auto& alarm : intent.alarms) {
    if (std::find(entries.begin(), entries.end(), alarm.entry) != entries.end()) return true;
  }
  return false;
}

}  // namespace

FireOutcome fire_due(const std::vector<PulseEntry>& entries, std::string_view agent_id) {
  return fire_batch(entries, agent_id, nullptr);
}

void fire_alarm(const PulseEntry& entry, std::string_view agent_id) {
  fire_alarm(entry, agent_id, spool_message);
}

void fire_alarm(const PulseEntry& entry, std::string_view agent_id, SpoolWrite write) {
  store_one(prepare(entry), agent_id, write);
}

void complete_interrupted_firing(const std::filesystem::path& pulse_file, std::string_view agent_id) {
  const auto path = intent_path(pulse_file);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  platform::remove_file(temporary);  // a crash before its rename: that firing had not begun
  const auto intent = read_intent(path);
  if (!intent) {
    platform::remove_file(path);
    return;
  }
  trace(fmt::format("[FIRE] completing an interrupted firing of {} alarms\n", intent->alarms.size()));
  std::vector<std::string> bodies;
  bodies.reserve(intent->alarms.size());
  for (const auto& alarm : intent->alarms) bodies.push_back(alarm.body);
  const auto stored = stored_after(agent_id, agent_id, intent->spool_after.value_or(0), bodies, vellery_dir())
                          .value_or(std::vector<bool>(bodies.size(), false));
  std::vector<Firing> missing;
  std::vector<PulseEntry> fired;
  for (std::size_t i = 0; i < intent->alarms.size(); ++i) {
    fired.push_back(intent->alarms[i].entry);
    if (!stored[i])
      missing.push_back(Firing{.entry = intent->alarms[i].entry,
                               .body = intent->alarms[i].body,
                               .target = local_iso_time(intent->alarms[i].entry.epoch)});
  }
  if (!missing.empty()) store_all(missing, agent_id, begin_batch(agent_id));
  firing_checkpoint(FiringPoint::spool_committed);
  if (still_holds_fired(pulse_file, *intent)) (void)remove_fired_entries(pulse_file, fired, {});
  firing_checkpoint(FiringPoint::pulse_rewritten);
  remove_intent(path);
}

PulseCache scan_pulse_file(const std::filesystem::path& pulse_file, std::string_view agent_id) {
  complete_interrupted_firing(pulse_file, agent_id);
  PulseCache cache = load_pulse_cache(pulse_file);
  FireOutcome outcome = fire_batch(cache.entries, agent_id, &pulse_file);
  if (outcome.fired.empty()) return cache;
  PulseRewrite rewrite = finish_firing(pulse_file, outcome);
  cache.entries = std::move(rewrite.entries);
  if (rewrite.mtime) cache.mtime = rewrite.mtime;
  return cache;
}

DrainOutcome drain_due_into_cache(std::vector<PulseEntry>& entries, std::string_view agent_id,
                                  const std::filesystem::path& pulse_file) {
  trace(fmt::format("[DRAIN-DEBUG] called with {} entries\n", entries.size()));
  if (entries.empty()) {
    trace("[DRAIN-DEBUG] cache empty, returning early\n");
    return {};
  }
  if (trace_enabled()) {
    print_plain_error(
        fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now_secs(), entry_list(entries)));
  }
  FireOutcome outcome = fire_batch(entries, agent_id, &pulse_file);
  trace(
      fmt::format("[DRAIN-DEBUG] fired={}, remaining={}\n", outcome.fired.size(), outcome.remaining.size()));
  if (outcome.fired.empty()) return {};
  PulseRewrite rewrite = finish_firing(pulse_file, outcome);
  entries = std::move(rewrite.entries);
  return DrainOutcome{.fired = outcome.fired.size(), .mtime = rewrite.mtime};
}

}  // namespace vell
