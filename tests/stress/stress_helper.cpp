// The second, third, ... processes of the load and fault tests. Each mode
// stands for one kind of party that shares an agent's files with its
// listener, and ends with one summary line on standard output:
//
//   stress_helper send <from> <count> <to>...
//       delivers <count> messages "<from>:<to>:<n>" from agent <from>,
//       round-robin over the recipients, as `vell send` does;
//       prints "live=L spooled=S failed=F" and ends with 1 if F > 0
//   stress_helper toggle <agent> <period-ms> <stop-file>
//       creates and removes the agent's idle-ready marker in turn until
//       <stop-file> exists, then leaves it removed; prints "toggles=N"
//   stress_helper alarms <agent> <count> <tag> <first-offset> <spread>
//       adds alarms "<tag>-<n>" due <first-offset> + n mod <spread> seconds
//       from now; prints "added=N"
//   stress_helper fire <agent> <point>
//       runs the listener's start-up scan of the agent's pulse file and
//       ends the process on the spot, without any clean-up, when the
//       firing reaches <point> (intent_written, spool_committed,
//       rewrite_written, pulse_rewritten); prints "finished" when it never did
//   stress_helper lock <immediate|exclusive> <hold-ms> <database>...
//       holds a write transaction on every database, prints "LOCKED" once
//       all are held and "RELEASED" after <hold-ms>
//
// With "--go <file>" before the mode, the helper first waits for <file>
// to exist, so that helpers started one after another begin together.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/console.hpp"
#include "common/platform/fs.hpp"
#include "common/platform/process_startup.hpp"
#include "common/process/exit.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/markers.hpp"
#include "vell/new_alarm/alarm_firing.hpp"
#include "vell/new_alarm/firing_checkpoint.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace {

using namespace std::chrono_literals;
using vell::platform::Stream;

void say(Stream stream, const std::string& line) { vell::platform::write_stream(stream, line + "\n"); }

int usage() {
  say(Stream::error, "usage: stress_helper [--go <file>] send|send-each|toggle|alarms|fire|lock ...");
  return 2;
}

std::optional<long long> number(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

// `each`: also one line per message on standard output, "delivered <body>"
// or "spooled <body>", before the summary.
int send(const std::vector<std::string>& args, bool each = false) {
  if (args.size() < 3) return usage();
  const auto count = number(args[1]);
  if (!count) return usage();
  const std::string& from = args[0];
  const std::vector<std::string> recipients(args.begin() + 2, args.end());
  long long live = 0, spooled = 0, failed = 0;
  for (long long n = 0; n < *count; ++n) {
    const std::string& to = recipients[static_cast<std::size_t>(n) % recipients.size()];
    const std::string body = fmt::format("{}:{}:{}", from, to, n);
    switch (vell::deliver_message_with_outcome(to, from, body)) {
      case vell::DeliveryOutcome::delivered_live:
        ++live;
        if (each) say(Stream::output, "delivered " + body);
        break;
      case vell::DeliveryOutcome::spooled:
        ++spooled;
        if (each) say(Stream::output, "spooled " + body);
        break;
      case vell::DeliveryOutcome::dropped:
      case vell::DeliveryOutcome::failed:
        ++failed;
        say(Stream::error, "FAILED " + body);
        break;
    }
  }
  say(Stream::output, fmt::format("live={} spooled={} failed={}", live, spooled, failed));
  return failed == 0 ? 0 : 1;
}

int toggle(const std::vector<std::string>& args) {
  if (args.size() != 3) return usage();
  const auto period = number(args[1]);
  if (!period) return usage();
  const std::string& agent = args[0];
  const auto stop_file = vell::path_from_utf8(args[2]);
  long long toggles = 0;
  while (!vell::platform::path_exists(stop_file)) {
    if (toggles % 2 == 0) {
      vell::set_idle_ready(agent);
    } else {
      vell::clear_idle_ready(agent);
    }
    ++toggles;
    std::this_thread::sleep_for(std::chrono::milliseconds(*period));
  }
  vell::clear_idle_ready(agent);
  say(Stream::output, fmt::format("toggles={}", toggles));
  return 0;
}

int alarms(const std::vector<std::string>& args) {
  if (args.size() != 5) return usage();
  const auto count = number(args[1]);
  const auto first = number(args[3]);
  const auto spread = number(args[4]);
  if (!count || !first || !spread || *spread == 0) return usage();
  for (long long n = 0; n < *count; ++n) {
    const auto due = static_cast<std::int64_t>(vell::now_secs()) + *first + n % *spread;
    vell::add_alarm(args[0], due, fmt::format("{}-{}", args[2], n));
  }
  say(Stream::output, fmt::format("added={}", *count));
  return 0;
}

// The exit status of a process that the helper ended at a firing point.
constexpr int kCrashed = 86;

std::optional<vell::FiringPoint> g_crash_at;

int fire(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage();
  const std::vector<std::pair<std::string, vell::FiringPoint>> points{
      {"intent_written", vell::FiringPoint::intent_written},
      {"spool_committed", vell::FiringPoint::spool_committed},
      {"spool_synced", vell::FiringPoint::spool_synced},
      {"rewrite_written", vell::FiringPoint::rewrite_written},
      {"pulse_rewritten", vell::FiringPoint::pulse_rewritten},
  };
  for (const auto& [name, point] : points) {
    if (name == args[1]) g_crash_at = point;
  }
  if (!g_crash_at) return usage();
  // _Exit runs no destructor and flushes nothing: the files, the database
  // and the lock are left as a killed process leaves them.
  vell::observe_firing([](vell::FiringPoint point) {
    if (point == g_crash_at) std::_Exit(kCrashed);
  });
  (void)vell::scan_pulse_file(vell::pulse_file_path(args[0]), args[0]);
  say(Stream::output, "finished");
  return 0;
}

int lock(const std::vector<std::string>& args) {
  if (args.size() < 3 || (args[0] != "immediate" && args[0] != "exclusive")) return usage();
  const auto hold = number(args[1]);
  if (!hold) return usage();
  const std::string begin = args[0] == "immediate" ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE";
  std::vector<vell::sqlite::Connection> held;
  for (auto file = args.begin() + 2; file != args.end(); ++file) {
    auto connection = vell::sqlite::open_store(vell::path_from_utf8(*file));
    if (!connection) {
      say(Stream::error, "cannot open " + *file + ": " + connection.error().display());
      return 1;
    }
    if (auto begun = connection->execute(begin); !begun) {
      say(Stream::error, "cannot lock " + *file + ": " + begun.error().display());
      return 1;
    }
    held.push_back(std::move(*connection));
  }
  say(Stream::output, "LOCKED");
  std::this_thread::sleep_for(std::chrono::milliseconds(*hold));
  for (auto& connection : held) (void)connection.execute("ROLLBACK");
  say(Stream::output, "RELEASED");
  return 0;
}

int run(std::vector<std::string> args) {
  if (!args.empty()) args.erase(args.begin());
  if (args.size() >= 2 && args[0] == "--go") {
    const auto go = vell::path_from_utf8(args[1]);
    while (!vell::platform::path_exists(go)) std::this_thread::sleep_for(1ms);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string mode = args[0];
  args.erase(args.begin());
  if (mode == "send") return send(args);
  if (mode == "send-each") return send(args, true);
  if (mode == "toggle") return toggle(args);
  if (mode == "alarms") return alarms(args);
  if (mode == "lock") return lock(args);
  if (mode == "fire") return fire(args);
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  vell::platform::prepare_process();
  vell::end_process(run(vell::platform::utf8_arguments(argc, argv)));
}
