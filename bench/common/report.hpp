#pragma once
// What every benchmark program hands to scripts/bench: rows of the one
// table (name | value | baseline | ratio | goal | met?), written as
// tab-separated lines, and the small statistics and number formatting they
// share. Nothing here depends on Google Benchmark, so that the process
// harness cross-builds for Windows.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::bench {

struct Row {
  std::string name;
  std::string value;
  std::string baseline;  // "" when the row has none
  std::string ratio;     // value / baseline, "" when not meaningful
  std::string goal;      // "" when the row has no goal
  std::string met;       // "met", "not met" or ""
};

// Appends the rows to `file` as tab-separated lines (tabs and line breaks
// inside a field become blanks), and echoes each one to standard error.
void append_rows(const std::filesystem::path& file, const std::vector<Row>& rows);

// Nearest-rank percentile (p in [0, 100]) of the samples; nothing when empty.
[[nodiscard]] std::optional<double> percentile(std::vector<double> samples, double p);
[[nodiscard]] double median(std::vector<double> samples);
[[nodiscard]] double maximum(const std::vector<double>& samples);

// "1.23 ms", "456 µs", "2.05 s": three significant figures in the unit that fits.
[[nodiscard]] std::string format_seconds(double seconds);
// "0.49×".
[[nodiscard]] std::string format_ratio(double ratio);
// A plain number with three significant figures and an optional unit: "1.23 MiB", "0.041 %".
[[nodiscard]] std::string format_number(double value, std::string_view unit = {});
[[nodiscard]] std::string yes_no(bool met);

// Rows for a cost measured at growing numbers of alarms (`seconds_at`, at
// least two sizes): each size's cost per alarm beyond the cost at the
// smallest size (the fixed part), beside the same figure at the next smaller
// size. Linear growth keeps the ratio near 1. `title` names the row of one
// size, given the size, its cost, the smallest size and the fixed part.
using GrowthTitle = std::function<std::string(long size, double seconds, long smallest, double fixed)>;
[[nodiscard]] std::vector<Row> growth_rows(const std::map<long, double>& seconds_at,
                                           const GrowthTitle& title);

}  // namespace vell::bench
