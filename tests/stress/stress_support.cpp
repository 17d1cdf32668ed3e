/*
 * Runs listeners and helper processes in a scratch home and works out whether each message they
 * were given came out exactly once. A test starts children through StressHome, waits for a marker
 * or registry row to know that a listener is up, and afterwards reads the captured output and the
 * agent's spool. The parsers turn that output into message bodies, and tally weighs them, together
 * with the rows still pending, against the expected list. Counts and time limits come from one
 * LoadLevel shared by the whole process, and Figures reports the results.
 */
#include "stress/stress_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <thread>

#include "common/platform/console.hpp"
#include "common/platform/env.hpp"
#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/text/utf8.hpp"

namespace vell::stress {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ListenerProcess;

namespace {

constexpr std::string_view kEventStart = "<EVENT ";
constexpr std::string_view kEventEnd = "</EVENT>";
// Starts with kEventStart, so an alarm line is found by event_bodies as well as by alarm_events.
// The attribute order and the quotes are matched byte for byte.
constexpr std::string_view kAlarmStart = "<EVENT type=\"alarm\" target-time=\"";
constexpr std::string_view kCurrentTime = "\" current-time=\"";
constexpr std::string_view kPulsePrefix = "TIMED PULSE (";

// A short poll interval makes idle passes frequent, so that the markers,
// stop requests and alarms of a test are seen soon; passes with an arrival
// do not wait at all.
constexpr std::string_view kListenerInterval = "100";

// Just the exact value "reduced" changes anything. The numbers of senders and alarm writers keep
// their defaults, so the reduced send load is 8 * 25 = 200 messages instead of 8 * 500 = 4000,
// while the time limits grow.
LoadLevel make_load_level() {
  LoadLevel level;
  if (platform::get_env("VELL_STRESS_LOAD") != "reduced") return level;
  level.reduced = true;
  level.messages_per_sender = 25;
  level.alarms_per_writer = 25;
  level.listeners = 10;
  level.messages_per_listener = 8;
  level.start_limit = 60s;
  level.slack = 3s;
  level.load_limit = 200s;
  level.settle_limit = 120s;
  return level;
}

// The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": blank
// lines are kept, but a final newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Needed before the next step: npos + 1 wraps to 0, which would remove nothing and loop for
    // ever on a last line without a newline.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

// The environment is read at the first call and the result kept, so changing the variable later in
// the process has no effect.
const LoadLevel& load_level() {
  static const LoadLevel level = make_load_level();
  return level;
}

fs::path helper_executable() {
  const auto self = platform::current_executable();
  fs::path helper = (self ? self->parent_path() : fs::current_path()) / "stress_helper";
  if (!self || self->extension() == ".exe") helper += ".exe";
  return helper;
}

fs::path StressHome::agent_file(std::string_view agent, std::string_view name) const {
  return vellery() / path_from_utf8(agent) / path_from_utf8(name);
}

fs::path StressHome::plugin_registry() const {
  return root() / ".claude" / "plugins" / "installed_plugins.json";
}

ChildOptions StressHome::child(bool trace) const {
  return testing::scratch_child(root(), home_.home(), trace);
}

std::expected<ListenerProcess, std::string> StressHome::start_listener(std::string_view agent,
                                                                       const std::vector<std::string>& extra,
                                                                       bool trace) const {
  std::vector<std::string> arguments{"poll", std::string(agent), "listen", "--interval-ms",
                                     std::string(kListenerInterval)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return ListenerProcess::start(testing::vell_executable(), arguments, child(trace));
}

// When the wait fails, the error text is read while the listener object still exists. Its
// destructor then kills the child, so a failed start leaves no listener running in the home.
std::expected<ListenerProcess, std::string> StressHome::start_waiting(
    std::string_view agent, const std::vector<std::string>& extra) const {
  auto listener = start_listener(agent, extra);
  if (!listener) return listener;
  if (!await_waiting(agent, *listener)) {
    return std::unexpected("never waiting; stderr: " + listener->text(testing::ChildStream::error));
  }
  return listener;
}

std::expected<ListenerProcess, std::string> StressHome::start_helper(
    const std::vector<std::string>& arguments, bool trace) const {
  return ListenerProcess::start(helper_executable(), arguments, child(trace));
}

testing::CompletedRun StressHome::vell(const std::vector<std::string>& arguments) const {
  // A command that overruns the start limit comes back without a status, and is killed as
  // run_to_end returns.
  return testing::run_to_end(testing::vell_executable(), arguments, child(), load_level().start_limit);
}

bool StressHome::await_waiting(std::string_view agent, ListenerProcess& listener) const {
  const fs::path marker = agent_file(agent, ".idle-ready");
  // An exit also ends the wait, so a listener that dies at start-up does not cost the whole start
  // limit.
  const bool waiting =
      eventually([&] { return platform::path_exists(marker) || listener.wait_for_exit(0ms).has_value(); },
                 load_level().start_limit);
  // The wait may have ended because of the exit rather than the marker, so both are asked again. A
  // listener that created its marker and then died does not count as waiting.
  return waiting && !listener.wait_for_exit(0ms).has_value() && platform::path_exists(marker);
}

bool StressHome::await_registered(std::string_view agent, ListenerProcess& listener) const {
  const bool registered = eventually(
      [&] {
        // A row left by an earlier listener names another process id and does not end the wait.
        return lookup_pid(agent, vellery()) == listener.pid() || listener.wait_for_exit(0ms).has_value();
      },
      load_level().start_limit);
  // The condition above also holds for a listener that has ended, which must not pass as
  // registered.
  return registered && !listener.wait_for_exit(0ms).has_value();
}

// Failures to open or read are recorded against the running test without ending it, and the caller
// gets the rows read so far. An empty result alone therefore does not prove that the spool is
// empty.
std::vector<SpoolRow> StressHome::spool_rows(std::string_view agent) const {
  const fs::path file = agent_file(agent, "spool.db");
  std::vector<SpoolRow> rows;
  if (!platform::path_exists(file)) return rows;
  auto spool = sqlite::open_store(file);
  if (!spool) {
    ADD_FAILURE() << "cannot open " << file << ": " << spool.error().display();
    return rows;
  }
  // A listener killed at start-up may leave the file before its table: no rows yet.
  auto table = spool->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  if (table) {
    // The step tells three cases apart: an error, true for a row and false for the end. Just a
    // clear "no such table" returns here; on an error the SELECT below is still tried and reports
    // its own failure.
    const auto found = table->step();
    if (found && !*found) return rows;
  }
  auto select = spool->prepare("SELECT from_id, body, delivered FROM messages ORDER BY id");
  if (!select) {
    ADD_FAILURE() << "cannot read " << file << ": " << select.error().display();
    return rows;
  }
  for (;;) {
    const auto row = select->step();
    if (!row) ADD_FAILURE() << "reading " << file << ": " << row.error().display();
    if (!row || !*row) return rows;
    rows.push_back(SpoolRow{.from_id = select->column_text(0),
                            .body = select->column_text(1),
                            .delivered = select->column_int64(2) != 0});
  }
}

// Delivered rows are left out because their messages are looked for in the listener's output;
// counting them here too would make each one a duplicate in tally.
std::vector<std::string> StressHome::pending_bodies(std::string_view agent) const {
  std::vector<std::string> bodies;
  for (auto& row : spool_rows(agent)) {
    if (!row.delivered) bodies.push_back(std::move(row.body));
  }
  return bodies;
}

long StressHome::registry_rows() const {
  auto registry = sqlite::open_store(vellery() / ".registry");
  if (!registry) return -1;
  auto count = registry->prepare("SELECT COUNT(*) FROM agents");
  if (!count) return -1;
  const auto row = count->step();
  if (!row || !*row) return -1;
  return static_cast<long>(count->column_int64(0));
}

std::expected<AlarmWriters, std::string> start_alarm_writers(const StressHome& home, std::string_view agent,
                                                             int first_due, int last_due) {
  const LoadLevel& load = load_level();
  const std::string go = path_to_utf8(home.go_file());
  AlarmWriters writers;
  for (int w = 0; w < load.alarm_writers; ++w) {
    const std::string tag = fmt::format("w{}", w);
    auto writer =
        home.start_helper({"--go", go, "alarms", std::string(agent), std::to_string(load.alarms_per_writer),
                           tag, std::to_string(first_due), std::to_string(last_due)});
    // Returning here destroys the writers started so far, which kills them, so none is left
    // waiting for the go file.
    if (!writer) return std::unexpected(writer.error());
    writers.processes.push_back(std::move(*writer));
    // Must match the helper's own naming, which counts from 0: writer 2 adds "w2-0", "w2-1" and so
    // on. The tag keeps the names distinct between writers, as tally needs.
    for (int n = 0; n < load.alarms_per_writer; ++n) writers.expected.push_back(fmt::format("{}-{}", tag, n));
  }
  return writers;
}

std::vector<std::string> event_bodies(std::string_view output) {
  std::vector<std::string> bodies;
  for (const std::string_view line : lines_of(output)) {
    if (!line.starts_with(kEventStart) || !line.ends_with(kEventEnd)) continue;
    const std::size_t open_end = line.find('>');
    const std::size_t body_end = line.size() - kEventEnd.size();
    // The closing tag ends in '>', so the search above finds something even when the opening tag
    // has no '>' of its own. Then the body is taken as empty, since the length computed below
    // would wrap around. The entry is still added, so the event is counted.
    if (open_end >= body_end) {
      bodies.emplace_back();
      continue;
    }
    // For `<EVENT a="b">hi</EVENT>` open_end is 12 and body_end is 23 - 8 = 15, so two characters
    // are taken from index 13: "hi".
    bodies.emplace_back(line.substr(open_end + 1, body_end - open_end - 1));
  }
  return bodies;
}

std::vector<AlarmEvent> alarm_events(std::string_view output) {
  std::vector<AlarmEvent> events;
  for (std::string_view line : lines_of(output)) {
    if (!line.starts_with(kAlarmStart) || !line.ends_with(kEventEnd)) continue;
    // The prefix ends in a quote and the suffix begins with '<', so they cannot overlap in a line
    // that has both, and the two removals fit.
    line.remove_prefix(kAlarmStart.size());
    line.remove_suffix(kEventEnd.size());
    const std::size_t target_end = line.find(kCurrentTime);
    if (target_end == std::string_view::npos) continue;
    const std::string_view rest = line.substr(target_end + kCurrentTime.size());
    // The first match closes the opening tag. A later `">` belongs to the message and stays in it.
    const std::size_t current_end = rest.find("\">");
    if (current_end == std::string_view::npos) continue;
    events.push_back(AlarmEvent{.target_time = std::string(line.substr(0, target_end)),
                                .current_time = std::string(rest.substr(0, current_end)),
                                .message = std::string(rest.substr(current_end + 2))});
  }
  return events;
}

std::optional<std::string> pulse_message(std::string_view body) {
  if (!body.starts_with(kPulsePrefix)) return std::nullopt;
  // The first "): " ends the prefix, so a message may contain the same characters: "TIMED PULSE
  // (x): a): b" gives "a): b".
  const std::size_t close = body.find("): ");
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(body.substr(close + 3));
}

Tally tally(const std::vector<std::string>& expected, const std::vector<std::string>& printed,
            const std::vector<std::string>& pending) {
  // Printed and pending sightings go into one count, so a message that was printed and is still
  // pending counts as seen twice.
  std::map<std::string, long> seen;
  for (const auto& body : printed) ++seen[body];
  for (const auto& body : pending) ++seen[body];
  Tally result;
  result.expected = static_cast<long>(expected.size());
  result.printed = static_cast<long>(printed.size());
  result.pending = static_cast<long>(pending.size());
  const auto example = [&](std::string text) {
    if (result.examples.size() < 5) result.examples.push_back(std::move(text));
  };
  for (const auto& body : expected) {
    const auto found = seen.find(body);
    if (found == seen.end()) {
      ++result.lost;
      example("lost " + body);
      continue;
    }
    // Counts messages, not extra copies: one seen three times adds 1.
    if (found->second > 1) {
      ++result.duplicated;
      example(fmt::format("{} times {}", found->second, body));
    }
    // What remains after the loop was never expected. This relies on distinct expected bodies,
    // because a second entry for the same body would find nothing and count as lost.
    seen.erase(found);
  }
  for (const auto& [body, count] : seen) {
    // Counts sightings, unlike the duplicates. With a and b expected, a and c printed, and a and c
    // pending, the result is 1 lost, 1 duplicated and 2 unexpected.
    result.unexpected += count;
    example("unexpected " + body);
  }
  return result;
}

std::string describe(const Tally& tally) {
  return fmt::format("expected {}, printed {}, pending {}, lost {}, duplicated {}, unexpected {}; {}",
                     tally.expected, tally.printed, tally.pending, tally.lost, tally.duplicated,
                     tally.unexpected, fmt::join(tally.examples, "; "));
}

Figures& Figures::add(const std::string& key, long long value) { return add(key, std::to_string(value)); }

Figures& Figures::add(const std::string& key, const std::string& value) {
  figures_.emplace_back(key, value);
  return *this;
}

Figures& Figures::add_seconds(const std::string& key, Clock::duration duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  return add(key, fmt::format("{:.2f}s", seconds));
}

Figures& Figures::add(const Tally& tally) {
  return add("printed", tally.printed)
      .add("pending", tally.pending)
      .add("lost", tally.lost)
      .add("duplicated", tally.duplicated);
}

// Call it from within the running test, since the properties attach to the test that is current at
// that moment.
void Figures::report() const {
  std::string line = "[stress] " + name_ + ":";
  for (const auto& [key, value] : figures_) {
    ::testing::Test::RecordProperty(key, value);
    line += " " + key + "=" + value;
  }
  if (load_level().reduced) line += " (reduced load)";
  platform::write_stream(platform::Stream::error, line + "\n");
}

// Accepts a whole captured output as well as one line. Words without '=' such as "finished" are
// passed over, and a key that occurs twice keeps its last value.
std::map<std::string, long long> summary_counts(std::string_view line) {
  std::map<std::string, long long> counts;
  for (std::string_view rest = line; !rest.empty();) {
    const std::size_t end = rest.find_first_of(" \r\n");
    const std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) continue;
    long long value = 0;
    const std::string_view digits = word.substr(equals + 1);
    // Skips a value that does not start with a number or does not fit. Parsing stops at the first
    // character that is no digit, so "2.50s" counts as 2.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc()) continue;
    counts[std::string(word.substr(0, equals))] = value;
  }
  return counts;
}

}  // namespace vell::stress
