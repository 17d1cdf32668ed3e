// The alarm regression tests: a listener runs in-process on a thread of its
// own, and an alarm written into its agent's pulse file must fire within 5
// seconds, seen either as the pulse file emptied to "[]" or as a
// "TIMED PULSE" message in the agent's spool.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/fatal.hpp"
#include "common/platform/env.hpp"
#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/process/exit.hpp"
#include "common/spool/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/markers.hpp"
#include "vell/new_alarm/pulse_store.hpp"
#include "vell/poll/listener.hpp"

namespace {

namespace fs = std::filesystem;

// Nanoseconds since the Unix epoch; 0 for a clock set before it.
unsigned __int128 nanos_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// The one-time fixture: one test home per process, shared by every case.
// A case arriving while another sets it up waits for it. Returns the
// failure, if setting the environment failed.
std::string ensure_test_home() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    std::error_code ignored;
    const fs::path home =
        fs::temp_directory_path(ignored) /
        ("quv-18.7.1-test-" + std::to_string(vell::platform::current_pid()) + "-" + decimal(nanos_now()));
    fs::create_directories(home, ignored);
    const fs::path quv = home / "quv";
    fs::create_directory(quv, ignored);
    const std::string home_text = vell::path_to_utf8(home);
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"HOME", home_text},
                                      {"USERPROFILE", home_text},
                                      {"QUV_HOME", vell::path_to_utf8(quv)},
                                      {"QUV_TRAMPOLINE_GUARD", "1"}}) {
      if (!vell::platform::set_env(name, value)) {
        failure = "cannot set " + name;
        return;
      }
    }
  });
  return failure;
}

std::string unique_agent_id(const std::string& base) {
  return base + "-" + std::to_string(vell::platform::current_pid()) + "-" + decimal(nanos_now());
}

// Removes the agent's pulse file and, before its listener starts, its
// directory; every error is ignored.
void cleanup_agent(const std::string& agent_id, bool listener_running) {
  std::error_code ignored;
  fs::remove(vell::pulse_file_path(agent_id), ignored);
  // The directory of a running listener stays: without its ready file the
  // listener would end the whole process, and with it this test run.
  if (!listener_running) fs::remove_all(vell::agent_dir(agent_id), ignored);
}

bool has_fired(const std::string& agent_id, const fs::path& pulse_file, const fs::path& vellery) {
  if (vell::platform::path_exists(pulse_file)) {
    const std::string text = vell::platform::read_file(pulse_file).value_or("");
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    if (first != std::string::npos && text.substr(first, last - first + 1) == "[]") return true;
  }
  if (const auto pending = vell::list_pending(agent_id, vellery)) {
    for (const auto& message : *pending) {
      if (message.body.size() >= 12 && message.body.compare(0, 12, "TIMED PULSE ") == 0) return true;
    }
  }
  return false;
}

// True as soon as the alarm is seen to have fired; false after 5 seconds.
bool wait_for_fire(const std::string& agent_id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const fs::path vellery = vell::vellery_dir();
  const fs::path pulse_file = vell::pulse_file_path(agent_id);
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_fired(agent_id, pulse_file, vellery)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Starts the listener on a thread of its own and lets it go; it ends with
// the process. False when the thread cannot be started.
bool start_listener(const std::string& agent_id) {
  try {
    std::thread([agent_id] {
      try {
        vell::run_listener(agent_id, "msg", /*fresh_start=*/true, /*live=*/true, /*psyche=*/false,
                           /*poll_interval_ms=*/500, /*session_id=*/std::nullopt, /*trigger_secs=*/30,
                           /*exit_on_delivery=*/false);
      } catch (const vell::ThreadStop& stop) {
        std::fprintf(stderr, "%s\n", stop.text.c_str());
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

TEST(mid_iteration_alarm, mid_iteration_alarm_fires_within_5s) {
  const std::string setup_failure = ensure_test_home();
  ASSERT_EQ(setup_failure, "");
  const std::string agent_id = unique_agent_id("mid-iter");
  cleanup_agent(agent_id, /*listener_running=*/false);
  if (!start_listener(agent_id)) FAIL() << "failed to spawn thread";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  vell::add_alarm(agent_id, static_cast<std::int64_t>(vell::now_secs()) + 2, "mid-iter-fire-me");
  vell::clear_idle_ready(agent_id);
  const bool fired = wait_for_fire(agent_id);
  cleanup_agent(agent_id, /*listener_running=*/true);
  if (!fired) FAIL() << "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";
}

TEST(mid_iteration_alarm, startup_scan_still_fires_within_5s) {
  const std::string setup_failure = ensure_test_home();
  ASSERT_EQ(setup_failure, "");
  const std::string agent_id = unique_agent_id("startup-scan");
  cleanup_agent(agent_id, /*listener_running=*/false);
  vell::add_alarm(agent_id, static_cast<std::int64_t>(vell::now_secs()) - 5, "startup-scan-fire-me");
  if (!start_listener(agent_id)) FAIL() << "failed to spawn thread";
  const bool fired = wait_for_fire(agent_id);
  cleanup_agent(agent_id, /*listener_running=*/true);
  if (!fired) FAIL() << "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // The listener threads are still running: end without static destructors.
  vell::end_process(status);
}
