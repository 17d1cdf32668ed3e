/*
 * Reads a process's figures out of the text files under /proc. sample_process loads stat and
 * status whole and gives nothing if either cannot be opened; it then walks the task directory and
 * adds each thread's share to the same sample. On other platforms the function compiles to a stub
 * that returns nothing.
 */
#include "harness/proc_stats.hpp"

#ifdef __linux__
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace vell::bench {

#ifdef __linux__

namespace {

std::optional<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The leading newline ties the key to a line start, so "voluntary_ctxt_switches" cannot match
// inside "nonvoluntary_ctxt_switches"; callers prepend one so that the first line can match too.
// The skip of key size + 2 covers newline and colon: 7 characters for "VmRSS". A missing key reads
// as 0.
std::uint64_t status_field(const std::string& status, const std::string& key) {
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + key.size() + 2));
}

}  // namespace

std::optional<ProcessSample> sample_process(std::uint32_t pid) {
  const std::filesystem::path dir = std::filesystem::path("/proc") / std::to_string(pid);
  const auto stat = read_all(dir / "stat");
  const auto status = read_all(dir / "status");
  if (!stat || !status) return std::nullopt;
  ProcessSample sample;
  // The command name may hold blanks: fields are counted after its closing parenthesis.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the blank after it, so the first token is field 3, where the loop
  // starts counting.
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  sample.cpu_seconds = static_cast<double>(utime + stime) / ticks;
  sample.rss_kib = status_field("\n" + *status, "VmRSS");
  sample.hwm_kib = status_field("\n" + *status, "VmHWM");
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty loop, and the process
  // totals still stand.
  for (const auto& task : std::filesystem::directory_iterator(dir / "task", error)) {
    ++sample.threads;
    if (auto schedstat = read_all(task.path() / "schedstat")) {
      sample.cpu_seconds_precise += static_cast<double>(std::stoull(*schedstat)) / 1e9;
    }
    if (auto task_status = read_all(task.path() / "status")) {
      sample.voluntary_switches += status_field("\n" + *task_status, "voluntary_ctxt_switches");
      sample.involuntary_switches += status_field("\n" + *task_status, "nonvoluntary_ctxt_switches");
    }
  }
  return sample;
}

#else

std::optional<ProcessSample> sample_process(std::uint32_t) { return std::nullopt; }

#endif

}  // namespace vell::bench
