// Scale: the pulse-file functions for files of 10, 1,000 and 10,000 alarms.
// main.cpp reports each per alarm, beside the per-alarm cost at the next
// smaller size, so that growth worse than linear shows as a ratio above 1.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

#include "common/platform/fs.hpp"
#include "common/time/clock.hpp"
#include "micro/micro.hpp"
#include "vell/new_alarm/alarm_firing.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell::bench {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSizes[] = {10, 1000, 10000};

// `size` alarms; the first `due` of them already due, the rest far ahead.
std::vector<PulseEntry> alarms(std::int64_t size, std::int64_t due) {
  const auto now = static_cast<std::int64_t>(now_secs());
  std::vector<PulseEntry> entries;
  entries.reserve(static_cast<std::size_t>(size));
  for (std::int64_t index = 0; index < size; ++index) {
    const std::int64_t epoch = index < due ? now - 60 - index : now + 1'000'000 + index;
    entries.push_back(PulseEntry{epoch, fmt::format("scale probe alarm number {}", index)});
  }
  return entries;
}

// Writes the pulse file of `agent` with the entries and returns its path and text.
std::pair<fs::path, std::string> pulse_file(const std::string& agent,
                                            const std::vector<PulseEntry>& entries) {
  const fs::path path = pulse_file_path(agent);
  write_pulse_file(path, entries);
  auto text = platform::read_file(path);
  if (!text) std::abort();
  return {path, *text};
}

void restore(const fs::path& path, const std::string& text) {
  if (!platform::write_file(path, text)) std::abort();
}

void load_pulse_cache_at(benchmark::State& state) {
  const auto size = state.range(0);
  const auto [path, text] = pulse_file(fmt::format("bm-load-{}", size), alarms(size, 0));
  for (auto _ : state) {
    const PulseCache cache = load_pulse_cache(path);
    if (static_cast<std::int64_t>(cache.entries.size()) != size) std::abort();
  }
}

// One more alarm into a file of `size` (the file is put back, untimed, each time).
void add_alarm_at(benchmark::State& state) {
  const auto size = state.range(0);
  const std::string agent = fmt::format("bm-add-{}", size);
  const auto [path, text] = pulse_file(agent, alarms(size, 0));
  const auto epoch = static_cast<std::int64_t>(now_secs()) + 2'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    restore(path, text);
    state.ResumeTiming();
    add_alarm(agent, epoch, "one more alarm");
  }
}

// The scan every pass makes when nothing is due.
void fire_due_none_due_at(benchmark::State& state) {
  const auto size = state.range(0);
  const auto entries = alarms(size, 0);
  for (auto _ : state) {
    const FireOutcome outcome = fire_due(entries, "bm-fire");
    if (!outcome.fired.empty()) std::abort();
  }
}

// A pass in which one alarm of the file fires: one spool write and the rewrite.
void drain_one_due_at(benchmark::State& state) {
  const auto size = state.range(0);
  const std::string agent = fmt::format("bm-drain1-{}", size);
  const auto entries = alarms(size, 1);
  const auto [path, text] = pulse_file(agent, entries);
  for (auto _ : state) {
    state.PauseTiming();
    restore(path, text);
    std::vector<PulseEntry> cache = entries;
    state.ResumeTiming();
    const DrainOutcome drained = drain_due_into_cache(cache, agent, path);
    if (drained.fired != 1) std::abort();
  }
}

// Every alarm of the file due at once (a listener back after a long absence):
// one spool write per alarm, then the rewrite.
void drain_all_due_at(benchmark::State& state) {
  const auto size = state.range(0);
  const std::string agent = fmt::format("bm-drainall-{}", size);
  const auto entries = alarms(size, size);
  const auto [path, text] = pulse_file(agent, entries);
  for (auto _ : state) {
    state.PauseTiming();
    restore(path, text);
    std::vector<PulseEntry> cache = entries;
    state.ResumeTiming();
    const DrainOutcome drained = drain_due_into_cache(cache, agent, path);
    if (static_cast<std::int64_t>(drained.fired) != size) std::abort();
  }
}

// The rewrite alone, with every alarm of the file fired.
void remove_all_fired_at(benchmark::State& state) {
  const auto size = state.range(0);
  const auto entries = alarms(size, size);
  const auto [path, text] = pulse_file(fmt::format("bm-remove-{}", size), entries);
  for (auto _ : state) {
    state.PauseTiming();
    restore(path, text);
    state.ResumeTiming();
    const PulseRewrite rewrite = remove_fired_entries(path, entries, {});
    if (!rewrite.entries.empty()) std::abort();
  }
}

}  // namespace

void register_scale_benchmarks() {
  struct Function {
    const char* name;
    void (*run)(benchmark::State&);
    bool expensive;         // a spool write per alarm: few iterations
    std::int64_t smallest;  // the size whose cost is the fixed part
  };
  const Function functions[] = {
      {"load_pulse_cache", load_pulse_cache_at, false, 0},
      {"add_alarm", add_alarm_at, false, 0},
      {"fire_due (nothing due: every pass)", fire_due_none_due_at, false, 0},
      {"drain_due_into_cache (one due)", drain_one_due_at, false, 1},
      {"remove_fired_entries (all fired)", remove_all_fired_at, false, 0},
      {"drain_due_into_cache (all due)", drain_all_due_at, true, 0},
  };
  for (const auto& function : functions) {
    std::vector<std::int64_t> sizes{function.smallest};
    sizes.insert(sizes.end(), std::begin(kSizes), std::end(kSizes));
    for (const auto size : sizes) {
      auto* bench = benchmark::RegisterBenchmark(fmt::format("scale/{}", function.name).c_str(), function.run)
                        ->Arg(size)
                        ->Unit(benchmark::kMicrosecond)
                        ->UseRealTime()
                        ->Repetitions(1);
      if (function.expensive) {
        bench->Iterations(std::max<std::int64_t>(1, 200 / std::max<std::int64_t>(size, 1)));
      } else {
        bench->MinTime(0.2);
      }
    }
  }
}

}  // namespace vell::bench
