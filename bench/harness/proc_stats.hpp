#pragma once
// What Linux's own accounting says about a process: CPU time, wake-ups and
// memory, from /proc. Everywhere else every reading is nothing.

#include <cstdint>
#include <optional>

namespace vell::bench {

struct ProcessSample {
  double cpu_seconds = 0;                // utime + stime of /proc/<pid>/stat (clock ticks)
  double cpu_seconds_precise = 0;        // sum of every thread's run time in /proc/<pid>/task/*/schedstat
  std::uint64_t voluntary_switches = 0;  // summed over the threads' status files
  std::uint64_t involuntary_switches = 0;
  std::uint64_t rss_kib = 0;  // VmRSS
  std::uint64_t hwm_kib = 0;  // VmHWM
  int threads = 0;
};

[[nodiscard]] std::optional<ProcessSample> sample_process(std::uint32_t pid);

}  // namespace vell::bench
