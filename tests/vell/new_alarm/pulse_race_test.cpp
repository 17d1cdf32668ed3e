// Alarms added by another thread and another process while the listener's
// drain fires and rewrites the same pulse file: each fires exactly once.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/platform/env.hpp"
#include "common/spool/spool.hpp"
#include "common/time/clock.hpp"
#include "common/vellery/home.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"
#include "vell/new_alarm/alarm_firing.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell {
namespace {

constexpr int kAlarmsPerWriter = 40;
constexpr const char* kAgent = "race";

void add_due_alarms(const std::string& writer) {
  for (int i = 0; i < kAlarmsPerWriter; ++i) {
    add_alarm(kAgent, static_cast<std::int64_t>(now_secs()) - 1, writer + "-" + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Run only as the child of the test below, in the parent's home.
TEST(PulseRaceChild, DISABLED_AddAlarms) {
  if (!platform::get_env("VELL_RACE_CHILD")) GTEST_SKIP() << "runs as a child process only";
  add_due_alarms("process");
}

// One pass of the listener's alarm handling: reload on a changed stamp, then fire.
void listener_pass(PulseCache& cache, const std::filesystem::path& path) {
  if (platform::file_stamp(path) != cache.mtime) cache = load_pulse_cache(path);
  const auto drained = drain_due_into_cache(cache.entries, kAgent, path);
  if (drained.fired > 0) cache.mtime = drained.mtime;
}

TEST(PulseRace, AlarmsAddedWhileEntriesFireAreNeitherLostNorFiredTwice) {
  testing::ScopedTempHome home;
  testing::ScopedEnv child_marker("VELL_RACE_CHILD", "1");
  const auto path = pulse_file_path(kAgent);
  add_alarm(kAgent, static_cast<std::int64_t>(now_secs()) - 1, "seed");

  auto child = std::async(std::launch::async, [] { return testing::run_test_child("PulseRaceChild.*"); });
  std::atomic<bool> thread_done{false};
  std::thread writer([&] {
    add_due_alarms("thread");
    thread_done = true;
  });

  PulseCache cache;
  bool writers_done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const bool finished_before_pass = writers_done;
    listener_pass(cache, path);
    if (finished_before_pass && cache.entries.empty() && platform::file_stamp(path) == cache.mtime) break;
    writers_done = child.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready && thread_done;
  }
  writer.join();
  ASSERT_EQ(child.get(), 0);

  std::map<std::string, int> fired;
  const auto pending = list_pending(kAgent, vellery_dir());
  ASSERT_TRUE(pending) << pending.error().text;
  for (const auto& message : *pending) {
    const auto separator = message.body.find("): ");
    ASSERT_NE(separator, std::string::npos) << message.body;
    ++fired[message.body.substr(separator + 3)];
  }
  EXPECT_EQ(fired.size(), 1u + 2 * kAlarmsPerWriter);
  EXPECT_EQ(fired["seed"], 1);
  for (const std::string writer : {"thread", "process"}) {
    for (int i = 0; i < kAlarmsPerWriter; ++i) {
      EXPECT_EQ(fired[writer + "-" + std::to_string(i)], 1) << writer << " " << i;
    }
  }
  EXPECT_EQ(testing::read_text(path), "[]");
}

// A writer that keeps replacing the pulse file while the listener scans at
// start-up: whenever the cache's stamp matches the file, the cache must hold
// what the file holds, or the next pass would not reload what was written
// meanwhile. Each write has its own size, so two files never share a stamp.
TEST(PulseRace, AFileWrittenDuringTheStartUpScanIsNotMistakenForTheScannedOne) {
  testing::ScopedTempHome home;
  const auto path = pulse_file_path(kAgent);
  const auto later = static_cast<std::int64_t>(now_secs()) + 3600;
  add_alarm(kAgent, later, "seed");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::size_t i = 1; !stop; ++i) {
      write_pulse_file(path, std::vector<PulseEntry>{{later, std::string(i, 'x')}});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  int compared = 0;
  std::optional<std::string> mismatch;
  // A few hundred scans show the fault natively; the time bound is for Wine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int scan = 0; scan < 2000 && !mismatch && std::chrono::steady_clock::now() < deadline; ++scan) {
    const PulseCache cache = scan_pulse_file(path, kAgent);
    const PulseCache file = load_pulse_cache(path);
    // The file read here is the one of the cache's stamp only when that
    // stamp held before and after the read.
    if (file.mtime != cache.mtime || platform::file_stamp(path) != cache.mtime) continue;
    ++compared;
    if (cache.entries != file.entries) {
      mismatch = fmt::format("scan {}: the cache holds {} entries, the file with its stamp {}", scan,
                             cache.entries.size(), file.entries.size());
      if (!cache.entries.empty() && !file.entries.empty()) {
        *mismatch += fmt::format(" (messages of {} and {} bytes)", cache.entries[0].message.size(),
                                 file.entries[0].message.size());
      }
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mismatch, std::nullopt);
  EXPECT_GT(compared, 0) << "the writer never paused long enough to compare";
}

}  // namespace
}  // namespace vell
