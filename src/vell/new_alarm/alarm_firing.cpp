#include "vell/new_alarm/alarm_firing.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/spool/spool.hpp"
#include "common/text/quote.hpp"
#include "common/time/clock.hpp"
#include "common/time/time_text.hpp"
#include "common/vellery/home.hpp"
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

FireOutcome fire_due(const std::vector<PulseEntry>& entries, std::string_view agent_id) {
  const std::int64_t current = now();
  FireOutcome outcome;
  for (const auto& entry : entries) {
    if (entry.epoch > current) {
      outcome.remaining.push_back(entry);
    } else {
      fire_alarm(entry, agent_id);
      outcome.fired.push_back(entry);
    }
  }
  return outcome;
}

std::string timed_pulse_body(std::string_view target, std::string_view fired, std::string_view message) {
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", target, fired, message);
}

void fire_alarm(const PulseEntry& entry, std::string_view agent_id) {
  fire_alarm(entry, agent_id, spool_message);
}

void fire_alarm(const PulseEntry& entry, std::string_view agent_id, SpoolWrite write) {
  const std::string fired = local_iso_time(std::chrono::system_clock::now());
  const std::string target = local_iso_time(entry.epoch);
  trace(fmt::format("[FIRE] epoch={} target={} message={}\n", entry.epoch, target, entry.message));
  const std::string body = timed_pulse_body(target, fired, entry.message);
  std::expected<void, StoreError> stored;
  try {
    stored = write(agent_id, agent_id, body, vellery_dir());
  } catch (...) {
    // Whatever the store throws (a ThreadStop from its clock included) stops
    // this alarm only; the listener goes on with the next one.
    print_plain_error(fmt::format("[FIRE-PANIC] {}: {}\n", agent_id, "Any { .. }"));
    return;
  }
  if (stored) {
    trace(fmt::format("[FIRE] spooled to {}\n", agent_id));
  } else {
    print_plain_error(
        fmt::format("[FIRE-ERROR] spool write failed for {}: {}\n", agent_id, stored.error().display()));
  }
}

namespace {

// Takes `done` (fired now and fired before but still in the file) out of the
// pulse file. While the writers' lock is held elsewhere past the listener's
// bound, the cache leaves them out and remembers them for the next try.
void remove_from_file(PulseCache& cache, const std::filesystem::path& pulse_file,
                      std::vector<PulseEntry> done, std::vector<PulseEntry> remaining) {
  PulseRewrite rewrite = remove_fired_entries(pulse_file, done, remaining);
  if (!rewrite.done) {
    cache.entries = std::move(remaining);
    cache.unremoved = std::move(done);
    return;
  }
  cache.entries = std::move(rewrite.entries);
  cache.unremoved.clear();
  if (rewrite.mtime) cache.mtime = rewrite.mtime;
}

std::vector<PulseEntry> joined(std::vector<PulseEntry> first, const std::vector<PulseEntry>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

PulseCache scan_pulse_file(const std::filesystem::path& pulse_file, std::string_view agent_id) {
  PulseCache cache = load_pulse_cache(pulse_file);
  FireOutcome outcome = fire_due(cache.entries, agent_id);
  if (outcome.fired.empty()) return cache;
  remove_from_file(cache, pulse_file, std::move(outcome.fired), std::move(outcome.remaining));
  return cache;
}

DrainOutcome drain_due_into_cache(PulseCache& cache, std::string_view agent_id,
                                  const std::filesystem::path& pulse_file) {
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
  FireOutcome outcome = fire_due(entries, agent_id);
  trace(
      fmt::format("[DRAIN-DEBUG] fired={}, remaining={}\n", outcome.fired.size(), outcome.remaining.size()));
  if (outcome.fired.empty() && cache.unremoved.empty()) return {};
  const std::size_t fired = outcome.fired.size();
  remove_from_file(cache, pulse_file, joined(cache.unremoved, outcome.fired), std::move(outcome.remaining));
  return DrainOutcome{.fired = fired, .mtime = cache.mtime};
}

DrainOutcome drain_due_into_cache(std::vector<PulseEntry>& entries, std::string_view agent_id,
                                  const std::filesystem::path& pulse_file) {
  PulseCache cache{.entries = std::move(entries), .mtime = std::nullopt, .unremoved = {}};
  DrainOutcome outcome = drain_due_into_cache(cache, agent_id, pulse_file);
  entries = std::move(cache.entries);
  return outcome;
}

}  // namespace vell
