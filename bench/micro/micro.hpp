#pragma once
// Shared by the Google Benchmark programs: the scratch home they run in and
// the naming rules by which main.cpp turns their results into table rows.
//
//   "store/<operation>/vell"       the store operation as the system runs it
//   "store/<operation>/kept_open"  the same SQL on one connection kept open
//   "scale/<function>/<size>"      a pulse-file function for a file of <size> alarms

#include <filesystem>
#include <string>

namespace vell::bench {

// The scratch home (QUV_HOME) of this run; made by main before any benchmark runs.
[[nodiscard]] const std::filesystem::path& scratch_home();

void register_store_benchmarks();
void register_scale_benchmarks();

}  // namespace vell::bench
