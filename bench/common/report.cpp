/*
 * Turns measured numbers into short texts and appends them, as table rows, to a file that several
 * benchmarks can add to in turn. The time, ratio and plain number formatters all go through one
 * rounding helper and differ in the scale and unit they add. growth_rows builds on them to judge
 * whether a cost grows linearly with size. No state is kept between calls.
 */
#include "common/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>

namespace vell::bench {

namespace {

std::string clean(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Three significant figures, without a trailing ".0" run.
std::string significant(double value) {
  // Zero would otherwise fall to the last case below and print as "0.00000" instead of "0".
  if (value == 0.0 || !std::isfinite(value)) return fmt::format("{}", value);
  const double magnitude = std::fabs(value);
  // The decimals follow from the size before rounding: 123.4 gives "123", 12.34 gives "12.3",
  // 0.0412 gives "0.0412". Below 0.01 they stay at five, so 0.000412 keeps just two figures,
  // "0.00041".
  const int digits = magnitude >= 100    ? 0
                     : magnitude >= 10   ? 1
                     : magnitude >= 1    ? 2
                     : magnitude >= 0.1  ? 3
                     : magnitude >= 0.01 ? 4
                                         : 5;
  return fmt::format("{:.{}f}", value, digits);
}

}  // namespace

void append_rows(const std::filesystem::path& file, const std::vector<Row>& rows) {
  // Append mode keeps the rows of earlier calls; binary mode keeps the line feed a single byte on
  // Windows too.
  std::ofstream out(file, std::ios::app | std::ios::binary);
  for (const Row& row : rows) {
    const std::string line =
        fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", clean(row.name), clean(row.value), clean(row.baseline),
                    clean(row.ratio), clean(row.goal), clean(row.met));
    out << line;
    std::cerr << "  row: " << line;
  }
}

std::optional<double> percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  // For 30 samples and p = 99 the rank is ceil(29.7) = 30, so index 29, the largest. p = 0 gives
  // rank 0, which the next line maps to index 0.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

// With an even count this is the lower of the two middle samples, not their mean: of four, rank 2.
// An empty set gives 0.
double median(std::vector<double> samples) { return percentile(std::move(samples), 50).value_or(0.0); }

double maximum(const std::vector<double>& samples) {
  return samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end());
}

std::string format_seconds(double seconds) {
  const double magnitude = std::fabs(seconds);
  if (magnitude >= 1.0) return significant(seconds) + " s";
  if (magnitude >= 1e-3) return significant(seconds * 1e3) + " ms";
  if (magnitude >= 1e-6) return significant(seconds * 1e6) + " µs";
  return significant(seconds * 1e9) + " ns";
}

std::string format_ratio(double ratio) { return significant(ratio) + "×"; }

std::string format_number(double value, std::string_view unit) {
  std::string text = significant(value);
  if (!unit.empty()) text += fmt::format(" {}", unit);
  return text;
}

std::string yes_no(bool met) { return met ? "met" : "not met"; }

std::vector<Row> growth_rows(const std::map<long, double>& seconds_at, const GrowthTitle& title) {
  std::vector<Row> rows;
  if (seconds_at.size() < 2) return rows;
  const auto per_alarm = [](double seconds) { return format_seconds(seconds) + "/alarm"; };
  // The map is ordered by size, so its first entry is the smallest one, and its time serves as the
  // fixed part.
  const auto [smallest, fixed] = *seconds_at.begin();
  std::optional<std::pair<long, double>> previous;
  for (const auto& [size, seconds] : seconds_at) {
    if (size == smallest) continue;
    const double each = (seconds - fixed) / static_cast<double>(size - smallest);
    Row row{title(size, seconds, smallest, fixed),
            each > 0 ? per_alarm(each) : std::string("≈ 0 (below the noise)"),
            "",
            "",
            "",
            ""};
    // A ratio only against a size whose per-alarm part stood well clear of
    // the noise in the fixed part (at least a quarter of it); below that the
    // smaller size's figure says nothing.
    if (previous && previous->second > 0 &&
        previous->second * static_cast<double>(previous->first - smallest) >= 0.25 * fixed) {
      // With 1 ms at 0 alarms, 3 ms at 10,000 and 21 ms at 100,000, both sizes cost 0.2 µs per
      // alarm, so the ratio at 100,000 is 1. The guard holds there, as 2 ms is over a quarter of 1
      // ms.
      const double ratio = each / previous->second;
      row.baseline = fmt::format("{} at {}", per_alarm(previous->second), previous->first);
      row.ratio = format_ratio(ratio);
      row.goal = "≤ 2× (linear)";
      row.met = yes_no(ratio <= 2.0);
    }
    rows.push_back(row);
    previous = std::pair{size, each};
  }
  return rows;
}

}  // namespace vell::bench
