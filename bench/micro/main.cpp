// The Google Benchmark program: store costs and scale. Runs the benchmarks
// with Google Benchmark's console report (on standard output), then turns
// the results into table rows for scripts/bench:
//
//   vell_micro_bench --rows FILE [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <vector>

#include "common/platform/env.hpp"
#include "common/platform/process.hpp"
#include "common/report.hpp"
#include "common/text/utf8.hpp"
#include "micro/micro.hpp"

namespace vell::bench {

namespace {

namespace fs = std::filesystem;

// Set by main before the benchmarks are registered and run; an empty path until then.
fs::path g_home;

// Keeps the time per iteration of every run, a median aggregate winning
// over single repetitions.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Result {
    double seconds = 0;
    bool from_median = false;
  };

  // Keys are the function name plus its arguments, such as "scale/add_alarm/1000", which leaves
  // out the suffixes the library adds for real time or repetitions. Failed runs and aggregates
  // other than the median are not stored, but the console report still gets them all.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool is_median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !is_median) continue;
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      auto& result = results[key];
      // Once a median is stored, single repetitions no longer replace it; between two single
      // repetitions the later one wins.
      if (result.from_median && !is_median) continue;
      // The adjusted time is in the run's own unit and the multiplier is units per second: 250 µs
      // / 1e6 gives 0.00025 s.
      result.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      result.from_median = is_median;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, Result> results;
};

// Pairs each "/vell" result with the "/kept_open" result of the same operation. If a filter or an
// error left out the partner, the operation gets no row.
std::vector<Row> store_rows(const Collector& collector) {
  std::vector<Row> rows;
  for (const auto& [key, result] : collector.results) {
    if (!key.starts_with("store/") || !key.ends_with("/vell")) continue;
    // Drops "store/" (6 characters) and "/vell" (5): a 15-character "store/send/vell" leaves the 4
    // of "send".
    const std::string operation = key.substr(6, key.size() - 6 - 5);
    const auto kept = collector.results.find("store/" + operation + "/kept_open");
    if (kept == collector.results.end()) continue;
    // 3 ms against 2 ms gives 1.5, within the limit; exactly 2.0 still passes.
    const double ratio = result.seconds / kept->second.seconds;
    rows.push_back(Row{fmt::format("store: {}", operation), format_seconds(result.seconds),
                       format_seconds(kept->second.seconds) + " (kept open)", format_ratio(ratio), "≤ 2×",
                       yes_no(ratio <= 2.0)});
  }
  return rows;
}

// One group of growth rows per function.
std::vector<Row> scale_rows(const Collector& collector) {
  // The inner map orders sizes as numbers, so growth_rows receives them from smallest to largest.
  std::map<std::string, std::map<long, double>> by_function;  // function -> size -> seconds
  for (const auto& [key, result] : collector.results) {
    if (!key.starts_with("scale/")) continue;
    // The size follows the last slash: "scale/add_alarm/1000" splits into "add_alarm" and 1000.
    const auto slash = key.rfind('/');
    by_function[key.substr(6, slash - 6)][std::stol(key.substr(slash + 1))] = result.seconds;
  }
  std::vector<Row> rows;
  for (const auto& [function, sizes] : by_function) {
    const auto grown = growth_rows(sizes, [&](long size, double seconds, long smallest, double fixed) {
      return fmt::format("scale: {}, {} alarms (total {}; {} at {})", function, size, format_seconds(seconds),
                         format_seconds(fixed), smallest);
    });
    rows.insert(rows.end(), grown.begin(), grown.end());
  }
  return rows;
}

}  // namespace

const fs::path& scratch_home() { return g_home; }

}  // namespace vell::bench

int main(int argc, char** argv) {
  using namespace vell;
  namespace fs = std::filesystem;
  fs::path rows_file = "bench-rows.tsv";
  std::vector<char*> arguments;
  // Takes out --rows and its value before the library parses the rest. If repeated, the last one
  // counts; a final --rows without a value is passed on to the library.
  for (int index = 0; index < argc; ++index) {
    if (std::strcmp(argv[index], "--rows") == 0 && index + 1 < argc) {
      rows_file = argv[++index];
      continue;
    }
    arguments.push_back(argv[index]);
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());

  // The process id keeps runs going on at the same time apart. Ids are reused, so leftovers under
  // the same name are removed before the directory is made.
  bench::g_home = fs::temp_directory_path() / fmt::format("vell-micro-bench-{}", platform::current_pid());
  std::error_code error;
  fs::remove_all(bench::g_home, error);
  fs::create_directories(bench::g_home / "quv", error);
  (void)platform::set_env("QUV_HOME", path_to_utf8(bench::g_home / "quv"));
  (void)platform::unset_env("QUV_TRACE");

  // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered by
  // then.
  bench::register_store_benchmarks();
  bench::register_scale_benchmarks();
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  // Rows can be built only now, since the collector fills up during the run; store rows come
  // before scale rows.
  std::vector<bench::Row> rows = bench::store_rows(collector);
  const auto scale = bench::scale_rows(collector);
  rows.insert(rows.end(), scale.begin(), scale.end());
  bench::append_rows(rows_file, rows);
  fs::remove_all(bench::g_home, error);
  return 0;
}
