#pragma once
// What the load and fault tests share: how much load this run puts on, a
// scratch home with the environment its children see, starting the vell
// executable and the helper program, reading what reached the agent (EVENT
// lines, spool rows), the exactly-once tally, and the figures each test
// reports.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/listener_process.hpp"
#include "support/temp_home.hpp"

namespace vell::stress {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The counts of one run. VELL_STRESS_LOAD=reduced (set by CMake for the
// emulated Windows build, where a process start and an SQLite commit cost
// several times more) selects the smaller set.
struct LoadLevel {
  bool reduced = false;
  int senders = 8;
  int messages_per_sender = 500;
  int alarm_writers = 4;
  int alarms_per_writer = 200;
  int listeners = 50;
  int messages_per_listener = 40;
  // The longest a child may take to start and be waiting, and how late a
  // step may come on a loaded machine.
  std::chrono::milliseconds start_limit{20s};
  std::chrono::milliseconds slack{1500ms};
  // How long the senders or writers of a load may take, and how long a
  // listener may then take to work off what they left it.
  std::chrono::milliseconds load_limit{150s};
  std::chrono::milliseconds settle_limit{60s};
};
[[nodiscard]] const LoadLevel& load_level();

// The helper program built beside this test executable.
[[nodiscard]] std::filesystem::path helper_executable();

// True once `condition` holds, checked every 20 ms (the load tests leave
// the processor to the listeners) for up to `limit`.
[[nodiscard]] inline bool eventually(const std::function<bool()>& condition,
                                     std::chrono::milliseconds limit) {
  return testing::eventually(condition, limit, std::chrono::milliseconds(20));
}

// One row of an agent's spool, delivered or not.
struct SpoolRow {
  std::string from_id;
  std::string body;
  bool delivered = false;
};

// A scratch home for one test, and the children that run in it.
class StressHome {
 public:
  [[nodiscard]] const std::filesystem::path& root() const { return home_.root(); }
  [[nodiscard]] std::filesystem::path vellery() const { return home_.home() / "vellery"; }
  [[nodiscard]] std::filesystem::path agent_file(std::string_view agent, std::string_view name) const;
  // The host's plugin registry that every child of this home reads.
  [[nodiscard]] std::filesystem::path plugin_registry() const;

  // This home, the scratch directory as the user profile and working
  // directory, and nothing of a listener that may have started this run.
  [[nodiscard]] testing::ChildOptions child(bool trace = false) const;

  [[nodiscard]] std::expected<testing::ListenerProcess, std::string> start_listener(
      std::string_view agent, const std::vector<std::string>& extra = {}, bool trace = false) const;
  // A listener that counts as waiting (see await_waiting); fails with the
  // start's error, or with the listener's standard error when it never waited.
  [[nodiscard]] std::expected<testing::ListenerProcess, std::string> start_waiting(
      std::string_view agent, const std::vector<std::string>& extra = {}) const;
  [[nodiscard]] std::expected<testing::ListenerProcess, std::string> start_helper(
      const std::vector<std::string>& arguments, bool trace = false) const;
  // The file whose creation lets helpers started with "--go" begin together.
  [[nodiscard]] std::filesystem::path go_file() const { return root() / "go"; }
  // A `vell` command run to its end.
  [[nodiscard]] testing::CompletedRun vell(const std::vector<std::string>& arguments) const;

  // Until the listener counts as waiting (its marker comes right after its
  // registry row); false when it ended or took longer than the start limit.
  [[nodiscard]] bool await_waiting(std::string_view agent, testing::ListenerProcess& listener) const;
  // Until the registry names this listener's process for the agent (where a
  // marker left by an earlier listener would not tell).
  [[nodiscard]] bool await_registered(std::string_view agent, testing::ListenerProcess& listener) const;

  // Every row of the agent's spool in arrival order; empty without a spool.
  [[nodiscard]] std::vector<SpoolRow> spool_rows(std::string_view agent) const;
  // The bodies of the rows still pending.
  [[nodiscard]] std::vector<std::string> pending_bodies(std::string_view agent) const;
  // Rows in the shared registry, or -1 when it cannot be read.
  [[nodiscard]] long registry_rows() const;

 private:
  testing::ScopedTempHome home_;
};

// Helper processes that each add `alarms_per_writer` alarms "w<writer>-<n>"
// to the agent's pulse file once the go file exists, each due `first_due` to
// `last_due` seconds after its write; `expected` names every alarm in order.
struct AlarmWriters {
  std::vector<testing::ListenerProcess> processes;
  std::vector<std::string> expected;
};
[[nodiscard]] std::expected<AlarmWriters, std::string> start_alarm_writers(const StressHome& home,
                                                                           std::string_view agent,
                                                                           int first_due, int last_due);

// The bodies of the EVENT lines in `output`, in order: the text between
// the opening tag and "</EVENT>" (an alarm's message for an alarm line).
[[nodiscard]] std::vector<std::string> event_bodies(std::string_view output);
// The alarm EVENT lines of `output`: (target-time, current-time, message).
struct AlarmEvent {
  std::string target_time;
  std::string current_time;
  std::string message;
};
[[nodiscard]] std::vector<AlarmEvent> alarm_events(std::string_view output);
// The alarm message of a spooled "TIMED PULSE (...): message" body, or nothing.
[[nodiscard]] std::optional<std::string> pulse_message(std::string_view body);

// How the expected messages came out: each must have been seen exactly once
// across all the places looked at (printed lines, pending spool rows).
struct Tally {
  long expected = 0;
  long printed = 0;
  long pending = 0;
  long lost = 0;
  long duplicated = 0;                // messages seen more than once
  long unexpected = 0;                // seen, but never sent
  std::vector<std::string> examples;  // a few of the lost, duplicated and unexpected
  [[nodiscard]] bool exact() const { return lost == 0 && duplicated == 0 && unexpected == 0; }
};
[[nodiscard]] Tally tally(const std::vector<std::string>& expected, const std::vector<std::string>& printed,
                          const std::vector<std::string>& pending);
[[nodiscard]] std::string describe(const Tally& tally);

// "key=value" figures of one test: recorded as test properties (they reach
// the XML report) and printed as one "[stress] <case>: ..." line on
// standard error.
class Figures {
 public:
  explicit Figures(std::string name) : name_(std::move(name)) {}
  Figures& add(const std::string& key, long long value);
  Figures& add(const std::string& key, const std::string& value);
  Figures& add_seconds(const std::string& key, Clock::duration duration);
  Figures& add(const Tally& tally);
  void report() const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> figures_;
};

// The counts in a helper's summary line "a=1 b=2 ...".
[[nodiscard]] std::map<std::string, long long> summary_counts(std::string_view line);

}  // namespace vell::stress
