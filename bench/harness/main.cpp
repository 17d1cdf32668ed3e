// The process-level benchmark harness: the real vell executable run as
// child processes, its standard output on a pipe as its agent reads it,
// each figure beside a baseline measured in the same run by the same code.
// Plain C++ (no Google Benchmark), so that it cross-builds for Windows and
// measures the Windows build under Wine as well.
//
//   vell_bench_harness [--rows FILE] [--vell PATH] [--label TEXT]
//                      [--only alarm,message,throughput,idle,startup,overdue,burst,commands,pass]
//                      [--alarm-listeners N] [--alarms N] [--messages N]
//                      [--idle-seconds S] [--idle-listeners N] [--pass-seconds S]
//                      [--burst-frames N] [--overdue-alarms N] [--command-runs N]
//                      [--alarm-p50-goal-ms MS] [--alarm-p99-goal-ms MS] [--message-goal-ms MS]
//                      [--scratch DIR]
//
//   vell_bench_harness table FILE   prints a rows file as one Markdown table
//
// Child modes (the harness starts itself in these for its baselines):
//   vell_bench_harness child-baseline-server   accept, read one frame, print a line; forever
//   vell_bench_harness child-idle-loop MS      wait on a socket MS at a time; forever
//   vell_bench_harness child-sleeper FIRST N   print "TICK <s>" as each of N seconds from FIRST begins

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/child_launch.hpp"
#include "common/platform/console.hpp"
#include "common/platform/env.hpp"
#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/platform/process_startup.hpp"
#include "common/platform/socket.hpp"
#include "common/process/exit.hpp"
#include "common/registry/registry.hpp"
#include "common/report.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/spool_watch.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/transport/delivery.hpp"
#include "common/transport/frame.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/markers.hpp"
#include "harness/proc_stats.hpp"
#include "harness/process_wall.hpp"
#include "support/eventually.hpp"
#include "support/listener_process.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::ChildStream;
using testing::ListenerProcess;
using WallClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

constexpr int kPollIntervalMs = 500;

double seconds_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void progress(std::string_view text) { std::cerr << "== " << text << std::endl; }

struct Options {
  fs::path rows = "bench-rows.tsv";
  fs::path vell;
  fs::path self;
  std::string label;  // put before every row name, e.g. "[Wine] "
  std::set<std::string> only;
  int alarm_listeners = 5;
  int alarms_per_listener = 10;
  int messages = 100;
  int throughput_messages = 120;  // at most the listener's backlog of 128
  int idle_seconds = 30;
  int idle_listeners = 50;
  int pass_seconds = 3;
  int burst_frames = 10'000;
  int overdue_alarms = 10'000;
  int command_runs = 30;
  double alarm_p50_goal = 0.002;
  double alarm_p99_goal = 0.005;
  double message_goal = 0;  // 0: the native goal, relative to the bare baseline
  fs::path scratch;

  [[nodiscard]] bool wants(const std::string& section) const {
    return only.empty() || only.contains(section);
  }
};

// The scratch home every child and every library call of the harness uses.
class Scratch {
 public:
  explicit Scratch(fs::path root) : root_(std::move(root)) {
    std::error_code error;
    fs::remove_all(root_, error);
    fs::create_directories(root_ / "quv", error);
    (void)platform::set_env("QUV_HOME", path_to_utf8(root_ / "quv"));
    // The host's plugin registry is looked up under the profile: an empty
    // scratch profile means no handoff target, whatever this machine has.
    (void)platform::set_env("USERPROFILE", path_to_utf8(root_));
    (void)platform::unset_env("QUV_TRACE");
    (void)platform::unset_env("VELL_HANDOFF_CHILD");
    (void)platform::unset_env("VELL_UNDER_WRAPPER");
  }
  ~Scratch() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// One running listener of an agent.
struct Listener {
  std::string id;
  std::unique_ptr<ListenerProcess> child;
  Steady::time_point ready;       // when READY arrived on its standard error
  Steady::time_point registered;  // when its address and idle marker were first seen
};

// Starts `program` in `directory`, in our environment, standard input reading nothing.
std::expected<std::unique_ptr<ListenerProcess>, std::string> start_child(
    const fs::path& program, const std::vector<std::string>& arguments, const fs::path& directory) {
  auto child = ListenerProcess::start(program, arguments,
                                      testing::ChildOptions{.environment = {}, .directory = directory});
  if (!child) return std::unexpected(child.error());
  return std::make_unique<ListenerProcess>(std::move(*child));
}

std::optional<Listener> start_listener(const Options& options, const Scratch& scratch, const std::string& id,
                                       int interval_ms = kPollIntervalMs) {
  auto child = start_child(options.vell,
                           {"poll", id, "listen", "--interval-ms", std::to_string(interval_ms), "--fresh"},
                           scratch.root());
  if (!child) {
    std::cerr << "cannot start the listener: " << child.error() << "\n";
    return std::nullopt;
  }
  const std::string ready_text = "READY:" + id;
  const auto ready = (*child)->wait_line(
      ChildStream::error, [&](const std::string& line) { return line.find(ready_text) != std::string::npos; },
      60s);
  if (!ready) {
    std::cerr << "listener " << id << " never printed READY\n";
    for (const auto& line : (*child)->lines(ChildStream::error))
      std::cerr << "  stderr: " << line.text << "\n";
    return std::nullopt;
  }
  // Ready for traffic once its address is registered and it waits for its agent.
  const fs::path vellery = vellery_dir();
  if (!testing::eventually([&] { return lookup_address(id, vellery).has_value() && is_idle_ready(id); }, 30s,
                           2ms)) {
    std::cerr << "listener " << id << " never registered\n";
    return std::nullopt;
  }
  return Listener{id, std::move(*child), ready->steady, Steady::now()};
}

void request_stop(const Listener& listener) {
  (void)platform::write_file(agent_dir(listener.id) / ".stop", "");
}

void stop_listeners(std::vector<Listener>& listeners) {
  for (const auto& listener : listeners) request_stop(listener);
  for (auto& listener : listeners) {
    if (!listener.child->wait_for_exit(5s)) listener.child->kill();
  }
  listeners.clear();
}

std::unique_ptr<ListenerProcess> start_self(const Options& options, const Scratch& scratch,
                                            const std::vector<std::string>& arguments) {
  auto child = start_child(options.self, arguments, scratch.root());
  if (!child) {
    std::cerr << "cannot start the harness child: " << child.error() << "\n";
    return nullptr;
  }
  return std::move(*child);
}

int parse_int(const std::string& text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string name(const Options& options, std::string_view text) { return options.label + std::string(text); }

Row ratio_row(const Options& options, std::string_view row_name, double value, double baseline,
              const std::function<std::string(double)>& format, std::string goal = {}, std::string met = {}) {
  return Row{name(options, row_name), format(value),
             format(baseline),        baseline > 0 ? format_ratio(value / baseline) : std::string(),
             std::move(goal),         std::move(met)};
}

// The baseline server's port, from its first line.
std::optional<std::uint16_t> baseline_port(ListenerProcess& server) {
  const auto line = server.wait_line(
      ChildStream::output, [](const std::string& text) { return text.starts_with("PORT "); }, 30s);
  if (!line) return std::nullopt;
  std::uint16_t port = 0;
  const std::string digits = line->text.substr(5);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port;
}

bool send_bare(std::uint16_t port, std::string_view from, std::string_view body) {
  auto connection = platform::connect_with_timeout(
      platform::SocketAddress{.host = "127.0.0.1", .port = port, .ipv6 = false}, kConnectTimeout);
  if (!connection) return false;
  SocketStream stream(*connection, Steady::now());
  return write_frame(stream, from, body).has_value();
}

std::function<bool(const std::string&)> ends_body(const std::string& body) {
  const std::string needle = ">" + body + "</EVENT>";
  return [needle](const std::string& line) { return line.find(needle) != std::string::npos; };
}

// ---------------------------------------------------------------------------
// Start-up: process start to READY on standard error, beside the same
// executable's `--version` (process start to its first line).

void bench_startup(const Options& options, const Scratch& scratch) {
  progress("start-up time");
  constexpr int kRuns = 10;
  std::vector<double> ready_times;
  std::vector<double> registered_times;
  std::vector<double> version_times;
  for (int run = 0; run < kRuns; ++run) {
    auto version = start_child(options.vell, {"--version"}, scratch.root());
    if (version) {
      const auto line = (*version)->wait_line(
          ChildStream::output, [](const std::string& text) { return !text.empty(); }, 30s);
      if (line) version_times.push_back(seconds_between((*version)->started(), line->steady));
      (void)(*version)->wait_for_exit(30s);
    }
    auto listener = start_listener(options, scratch, fmt::format("bench-start-{}", run));
    if (!listener) continue;
    ready_times.push_back(seconds_between(listener->child->started(), listener->ready));
    registered_times.push_back(seconds_between(listener->child->started(), listener->registered));
    std::vector<Listener> one;
    one.push_back(std::move(*listener));
    stop_listeners(one);
  }
  if (ready_times.empty() || version_times.empty()) return;
  append_rows(options.rows,
              {ratio_row(options, fmt::format("start-up: process start → READY (median of {})", kRuns),
                         median(ready_times), median(version_times), format_seconds, "", ""),
               ratio_row(options, "start-up: slowest of the runs", maximum(ready_times),
                         maximum(version_times), format_seconds),
               ratio_row(options, "start-up: process start → registered, waiting (median; 2 ms polls)",
                         median(registered_times), median(version_times), format_seconds)});
  std::cerr << "   (baseline: `vell --version`, process start to its output line)\n";
}

// ---------------------------------------------------------------------------
// Alarm latency: alarms due at whole seconds, fired by running listeners,
// from the start of the due second to the EVENT line on standard output.
// Several listeners, started a fifth of an interval apart, so that the
// alarms meet the loop at different phases of its 500 ms wait, as alarms of
// listeners started at arbitrary moments do. The baseline is a process of
// the harness that sleeps until each of the same seconds and prints a line:
// what waking at the instant costs on this machine, pipe included.

WallClock::time_point wall_of(std::int64_t epoch) {
  return WallClock::time_point(std::chrono::seconds(epoch));
}

// Latencies of the lines that `child` printed for `probes` (needle, due epoch).
std::vector<double> probe_latencies(ListenerProcess& child,
                                    const std::vector<std::pair<std::string, std::int64_t>>& probes,
                                    std::string_view kind) {
  std::vector<double> latencies;
  for (const auto& [needle, epoch] : probes) {
    const auto left = std::chrono::duration_cast<milliseconds>(wall_of(epoch) + 5s - WallClock::now());
    const auto line = child.wait_line(
        ChildStream::output,
        [&](const std::string& text) {
          return text.find(kind) != std::string::npos && text.find(needle) != std::string::npos;
        },
        std::max(left, milliseconds(0)));
    if (line) latencies.push_back(std::chrono::duration<double>(line->wall - wall_of(epoch)).count());
  }
  return latencies;
}

void bench_alarm(const Options& options, const Scratch& scratch) {
  progress(fmt::format("alarm latency: {} listeners × {} alarms", options.alarm_listeners,
                       options.alarms_per_listener));
  std::vector<Listener> listeners;
  for (int index = 0; index < options.alarm_listeners; ++index) {
    const auto begun = Steady::now();
    auto listener = start_listener(options, scratch, fmt::format("bench-alarm-{}", index));
    if (!listener) return;
    listeners.push_back(std::move(*listener));
    std::this_thread::sleep_until(begun + milliseconds(kPollIntervalMs / options.alarm_listeners));
  }
  const auto base = static_cast<std::int64_t>(now_secs()) + 3;
  const int per = options.alarms_per_listener;
  auto sleeper = start_self(options, scratch, {"child-sleeper", std::to_string(base), std::to_string(per)});
  std::vector<std::vector<std::pair<std::string, std::int64_t>>> probes(listeners.size());
  for (int index = 0; index < options.alarm_listeners; ++index) {
    for (int alarm = 0; alarm < per; ++alarm) {
      add_alarm(listeners[index].id, base + alarm, fmt::format("latency-probe-{}-{}", index, alarm));
      probes[index].emplace_back(fmt::format("latency-probe-{}-{}<", index, alarm), base + alarm);
    }
  }
  std::vector<double> latencies;
  for (std::size_t index = 0; index < listeners.size(); ++index) {
    const auto mine = probe_latencies(*listeners[index].child, probes[index], "type=\"alarm\"");
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  }
  std::vector<double> baseline;
  if (sleeper) {
    std::vector<std::pair<std::string, std::int64_t>> ticks;
    for (int alarm = 0; alarm < per; ++alarm)
      ticks.emplace_back(fmt::format("TICK {}", base + alarm), base + alarm);
    baseline = probe_latencies(*sleeper, ticks, "TICK");
  }
  stop_listeners(listeners);
  const int expected = options.alarm_listeners * per;
  if (latencies.empty()) {
    append_rows(options.rows, {Row{name(options, "alarm latency"), "no alarm fired", "", "", "", "not met"}});
    return;
  }
  const double p50 = *percentile(latencies, 50);
  const double p99 = *percentile(latencies, 99);
  const double base50 = baseline.empty() ? 0 : *percentile(baseline, 50);
  const double base99 = baseline.empty() ? 0 : *percentile(baseline, 99);
  const std::string count = static_cast<int>(latencies.size()) == expected
                                ? fmt::format("{} alarms", expected)
                                : fmt::format("{} of {} alarms fired", latencies.size(), expected);
  append_rows(
      options.rows,
      {ratio_row(options, fmt::format("alarm latency p50 ({}, after the due second begins)", count), p50,
                 base50, format_seconds,
                 options.alarm_p50_goal > 0 ? "≤ " + format_seconds(options.alarm_p50_goal) : "",
                 options.alarm_p50_goal > 0 ? yes_no(p50 <= options.alarm_p50_goal) : ""),
       ratio_row(options, "alarm latency p99", p99, base99, format_seconds,
                 "≤ " + format_seconds(options.alarm_p99_goal), yes_no(p99 <= options.alarm_p99_goal)),
       ratio_row(options, "alarm latency max", maximum(latencies), baseline.empty() ? 0 : maximum(baseline),
                 format_seconds)});
  if (static_cast<int>(latencies.size()) != expected) {
    append_rows(options.rows, {Row{name(options, "alarms that never fired"),
                                   std::to_string(expected - static_cast<int>(latencies.size())), "0", "",
                                   "0", "not met"}});
  }
  std::cerr << "   (baseline: a process that sleeps until each due second and prints a line)\n";
}

// ---------------------------------------------------------------------------
// Message latency: deliver_message to a waiting listener until its EVENT
// line is read, beside a bare loopback server (connect, one frame, accept,
// read, print) timed by the same code.

void bench_message(const Options& options, const Scratch& scratch) {
  progress(fmt::format("message latency: {} messages", options.messages));
  const fs::path vellery = vellery_dir();
  // One spool open: an operation that does nothing but open a spool, run a
  // trivial query and close it.
  (void)count_deliverable("bench-spool-probe", vellery);
  std::vector<double> opens;
  for (int run = 0; run < 30; ++run) {
    const auto begun = Steady::now();
    (void)count_deliverable("bench-spool-probe", vellery);
    opens.push_back(seconds_between(begun, Steady::now()));
  }
  const double spool_open = median(opens);

  std::vector<double> baseline;
  if (auto server = start_self(options, scratch, {"child-baseline-server"})) {
    if (const auto port = baseline_port(*server)) {
      std::size_t next = 0;
      for (int message = 0; message < options.messages; ++message) {
        std::this_thread::sleep_for(20ms);
        const std::string body = fmt::format("probe-{}", message);
        const auto begun = Steady::now();
        if (!send_bare(*port, "bench-sender", body)) continue;
        if (const auto line = server->wait_line(ChildStream::output, ends_body(body), 10s, &next)) {
          baseline.push_back(seconds_between(begun, line->steady));
        }
      }
    }
  }

  std::vector<double> latencies;
  std::vector<double> returns;  // until deliver_message returned: the listener's confirmation included
  int spooled = 0;
  if (auto listener = start_listener(options, scratch, "bench-msg")) {
    // A listener usually waits long after its spool was last written; right
    // after the start-up drain it still opens the spool for each arrival
    // (see SpoolWatch). The steady state is what is measured here.
    std::this_thread::sleep_for(SpoolWatch::kSettled + 1s);
    std::size_t next = 0;
    for (int message = 0; message < options.messages; ++message) {
      std::this_thread::sleep_for(20ms);
      const std::string body = fmt::format("probe-{}", message);
      const auto begun = Steady::now();
      if (deliver_message_with_outcome(listener->id, "bench-sender", body) !=
          DeliveryOutcome::delivered_live) {
        ++spooled;
      }
      returns.push_back(seconds_between(begun, Steady::now()));
      if (const auto line = listener->child->wait_line(ChildStream::output, ends_body(body), 10s, &next)) {
        latencies.push_back(seconds_between(begun, line->steady));
      }
    }
    std::vector<Listener> one;
    one.push_back(std::move(*listener));
    stop_listeners(one);
  }
  if (latencies.empty() || baseline.empty()) {
    append_rows(options.rows, {Row{name(options, "message latency"), "not measured", "", "", "", "not met"}});
    return;
  }
  const double base50 = median(baseline);
  const double p50 = median(latencies);
  // Natively: within 3× the bare exchange plus the one store open a sender
  // makes (its registry lookup); where a fixed goal is given, that.
  const double goal = options.message_goal > 0 ? options.message_goal : 3 * base50 + spool_open;
  const std::string goal_text = options.message_goal > 0
                                    ? "≤ " + format_seconds(goal)
                                    : fmt::format("≤ 3×baseline + 1 spool open ({}) = {}",
                                                  format_seconds(spool_open), format_seconds(goal));
  append_rows(
      options.rows,
      {ratio_row(options,
                 fmt::format("message latency p50 ({} messages, deliver_message → EVENT)", latencies.size()),
                 p50, base50, format_seconds, goal_text, yes_no(p50 <= goal)),
       ratio_row(options, "message latency p99", *percentile(latencies, 99), *percentile(baseline, 99),
                 format_seconds),
       ratio_row(options, "message: deliver_message returns (the listener's confirmation included), p50",
                 median(returns), base50, format_seconds)});
  if (spooled > 0) {
    append_rows(options.rows, {Row{name(options, "messages that went to the spool instead"),
                                   std::to_string(spooled), "0", "", "", ""}});
  }
  std::cerr << "   (baseline: bare loopback connect + one frame + accept + read + print, same harness)\n";
}

// ---------------------------------------------------------------------------
// Throughput: messages per second that one listener takes, from 1 and from
// 8 concurrent senders, while its agent waits (printed) and while it is busy
// (idle marker removed: spooled). Beside the bare loopback server.

// Sends `total` messages from `senders` threads at once; returns when the
// last has been handed over, and the moment sending began.
Steady::time_point send_burst(int senders, int total, const std::function<void(int, int)>& send_one) {
  std::barrier start(senders + 1);
  std::vector<std::thread> threads;
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back([&, sender] {
      start.arrive_and_wait();
      for (int message = sender; message < total; message += senders) send_one(sender, message);
    });
  }
  const auto begun = Steady::now();
  start.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  return begun;
}

// The moment of the `n`th line holding `needle`.
std::optional<Steady::time_point> nth_line_time(ListenerProcess& child, const std::string& needle,
                                                std::size_t n, milliseconds timeout) {
  std::size_t seen = 0;
  std::size_t next = 0;
  for (;;) {
    const auto line = child.wait_line(
        ChildStream::output, [&](const std::string& text) { return text.find(needle) != std::string::npos; },
        timeout, &next);
    if (!line) return std::nullopt;
    if (++seen == n) return line->steady;
  }
}

void bench_throughput(const Options& options, const Scratch& scratch) {
  progress("throughput");
  const int total = options.throughput_messages;
  const fs::path vellery = vellery_dir();
  std::vector<Row> rows;
  for (const int senders : {1, 8}) {
    // Baseline: the bare server, same senders.
    double baseline_rate = 0;
    if (auto server = start_self(options, scratch, {"child-baseline-server"})) {
      if (const auto port = baseline_port(*server)) {
        const auto begun = send_burst(senders, total, [&](int sender, int message) {
          (void)send_bare(*port, fmt::format("sender-{}", sender), fmt::format("tp-{}", message));
        });
        if (const auto end = nth_line_time(*server, ">tp-", static_cast<std::size_t>(total), 30s)) {
          baseline_rate = total / seconds_between(begun, *end);
        }
      }
    }
    for (const bool waiting : {true, false}) {
      const std::string id = fmt::format("bench-tp-{}-{}", waiting ? "waiting" : "busy", senders);
      auto listener = start_listener(options, scratch, id);
      if (!listener) continue;
      if (!waiting) clear_idle_ready(id);
      std::atomic<int> spooled{0};
      const auto begun = send_burst(senders, total, [&](int sender, int message) {
        if (deliver_message_with_outcome(id, fmt::format("sender-{}", sender),
                                         fmt::format("tp-{}", message)) != DeliveryOutcome::delivered_live) {
          ++spooled;
        }
      });
      std::optional<Steady::time_point> end;
      if (waiting) {
        end = nth_line_time(*listener->child, ">tp-", static_cast<std::size_t>(total), 60s);
      } else {
        if (testing::eventually([&] { return count_deliverable(id, vellery).value_or(0) >= total; }, 60s,
                                5ms)) {
          end = Steady::now();
        }
      }
      std::vector<Listener> one;
      one.push_back(std::move(*listener));
      stop_listeners(one);
      const std::string what =
          fmt::format("throughput, agent {}, {} sender{}", waiting ? "waiting (printed)" : "busy (spooled)",
                      senders, senders == 1 ? "" : "s");
      if (!end) {
        rows.push_back(Row{name(options, what), "did not finish", "", "", "", ""});
        continue;
      }
      const double rate = total / seconds_between(begun, *end);
      rows.push_back(ratio_row(options, what, rate, baseline_rate,
                               [](double value) { return format_number(value, "msg/s"); }));
      if (spooled > 0) {
        rows.back().name += fmt::format(" [{} spooled by the sender]", spooled.load());
      }
    }
  }
  append_rows(options.rows, rows);
  std::cerr << "   (baseline: the bare loopback server with the same senders)\n";
}

// ---------------------------------------------------------------------------
// Idle cost: CPU time and wake-ups of listeners without traffic, beside
// processes that only wait on a socket in 500 ms steps (the least a 500 ms
// poll loop can cost). Linux only: the figures come from /proc.

struct Usage {
  double cpu = 0;
  double cpu_precise = 0;
  double wakeups = 0;
};

Usage usage_between(const ProcessSample& a, const ProcessSample& b) {
  return Usage{b.cpu_seconds - a.cpu_seconds, b.cpu_seconds_precise - a.cpu_seconds_precise,
               static_cast<double>(b.voluntary_switches - a.voluntary_switches)};
}

// Each process's use over `seconds`, and its last sample; nothing when any cannot be read.
std::optional<std::vector<std::pair<Usage, ProcessSample>>> measure_idle(
    const std::vector<std::uint32_t>& pids, int seconds) {
  std::vector<ProcessSample> before;
  for (const auto pid : pids) {
    const auto sample = sample_process(pid);
    if (!sample) return std::nullopt;
    before.push_back(*sample);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<std::pair<Usage, ProcessSample>> result;
  for (std::size_t index = 0; index < pids.size(); ++index) {
    const auto after = sample_process(pids[index]);
    if (!after) return std::nullopt;
    result.emplace_back(usage_between(before[index], *after), *after);
  }
  return result;
}

Usage sum(const std::vector<std::pair<Usage, ProcessSample>>& usages, std::size_t from, std::size_t to) {
  Usage total;
  for (std::size_t index = from; index < to; ++index) {
    total.cpu += usages[index].first.cpu;
    total.cpu_precise += usages[index].first.cpu_precise;
    total.wakeups += usages[index].first.wakeups;
  }
  return total;
}

std::string percent_of_core(double fraction) { return format_number(fraction * 100, "% of a core"); }
std::string per_second(double value) { return format_number(value, "/s"); }
std::string kib(double value) { return format_number(value / 1024.0, "MiB"); }

void bench_idle(const Options& options, const Scratch& scratch) {
  if (!sample_process(platform::current_pid())) {
    std::cerr << "idle cost: no /proc here, skipped\n";
    return;
  }
  constexpr double kGoal = 0.001;  // 0.1 % of one core per listener
  std::vector<Row> rows;
  for (const int count : {1, options.idle_listeners}) {
    progress(fmt::format("idle cost: {} listener(s) beside {} baseline process(es), {} s", count, count,
                         options.idle_seconds));
    std::vector<Listener> listeners;
    std::vector<std::unique_ptr<ListenerProcess>> baselines;
    std::vector<std::uint32_t> pids;
    for (int index = 0; index < count; ++index) {
      auto listener = start_listener(options, scratch, fmt::format("bench-idle-{}-{}", count, index));
      if (!listener) return;
      pids.push_back(listener->child->pid());
      listeners.push_back(std::move(*listener));
    }
    for (int index = 0; index < count; ++index) {
      auto baseline = start_self(options, scratch, {"child-idle-loop", std::to_string(kPollIntervalMs)});
      if (!baseline) return;
      pids.push_back(baseline->pid());
      baselines.push_back(std::move(baseline));
    }
    // Beside the single listener, one whose agent is busy (idle marker
    // removed): its passes skip the spool drain, which shows that drain's share.
    if (count == 1) {
      auto busy = start_listener(options, scratch, "bench-idle-busy");
      if (!busy) return;
      clear_idle_ready(busy->id);
      pids.push_back(busy->child->pid());
      listeners.push_back(std::move(*busy));
    }
    std::this_thread::sleep_for(2s);  // start-up settles
    const auto begun = Steady::now();
    const auto usages = measure_idle(pids, options.idle_seconds);
    const double elapsed = seconds_between(begun, Steady::now());
    stop_listeners(listeners);
    baselines.clear();
    if (!usages) return;
    const auto n = static_cast<std::size_t>(count);
    const Usage mine = sum(*usages, 0, n);
    const Usage theirs = sum(*usages, n, 2 * n);
    const double per = 1.0 / (elapsed * count);
    if (count == 1) {
      rows.push_back(ratio_row(
          options, fmt::format("idle CPU, 1 listener, {} s (stat utime+stime)", options.idle_seconds),
          mine.cpu * per, theirs.cpu * per, percent_of_core, "≤ 0.1 % of a core",
          yes_no(mine.cpu * per <= kGoal)));
      // The pass's own work beside a wake-up that does nothing else.
      rows.push_back(ratio_row(options, "idle CPU, 1 listener (schedstat, ns resolution)",
                               mine.cpu_precise * per, theirs.cpu_precise * per, percent_of_core,
                               "≤ 2× baseline",
                               yes_no(theirs.cpu_precise > 0 && mine.cpu_precise <= 2 * theirs.cpu_precise)));
      const Usage busy = sum(*usages, 2 * n, 2 * n + 1);
      rows.push_back(
          ratio_row(options, "idle CPU, 1 listener whose agent is busy: no spool drain per pass (schedstat)",
                    busy.cpu_precise * per, theirs.cpu_precise * per, percent_of_core));
      rows.push_back(ratio_row(options, "idle wake-ups, 1 listener (voluntary switches)", mine.wakeups * per,
                               theirs.wakeups * per, per_second));
      const ProcessSample& listener_memory = (*usages)[0].second;
      const ProcessSample& baseline_memory = (*usages)[1].second;
      rows.push_back(ratio_row(options, "resident memory of an idle listener (VmRSS)",
                               static_cast<double>(listener_memory.rss_kib),
                               static_cast<double>(baseline_memory.rss_kib), kib));
      rows.push_back(ratio_row(options, "peak resident memory of a listener (VmHWM)",
                               static_cast<double>(listener_memory.hwm_kib),
                               static_cast<double>(baseline_memory.hwm_kib), kib));
    } else {
      rows.push_back(ratio_row(options, fmt::format("idle CPU, {} listeners together (total)", count),
                               mine.cpu / elapsed, theirs.cpu / elapsed, percent_of_core));
      rows.push_back(ratio_row(options, fmt::format("idle CPU, {} listeners, per listener", count),
                               mine.cpu * per, theirs.cpu * per, percent_of_core, "≤ 0.1 % of a core",
                               yes_no(mine.cpu * per <= kGoal)));
      rows.push_back(ratio_row(options, fmt::format("idle wake-ups, {} listeners, per listener", count),
                               mine.wakeups * per, theirs.wakeups * per, per_second));
    }
  }
  append_rows(options.rows, rows);
  std::cerr << "   (baseline: processes that only wait on a socket, 500 ms at a time)\n";
}

// ---------------------------------------------------------------------------
// One loop pass against the size of the pulse file: a listener with N
// alarms far in the future and a 2 ms interval; CPU time per pass is the
// CPU time it used over the voluntary context switches it made (one per
// wait, as an idle pass blocks nowhere else). Linux only.

void bench_pass(const Options& options, const Scratch& scratch) {
  if (!sample_process(platform::current_pid())) {
    std::cerr << "loop pass: no /proc here, skipped\n";
    return;
  }
  progress("loop pass against the pulse file size");
  std::map<long, double> per_pass;  // alarms -> CPU seconds per pass
  // 100,000 as well: the per-alarm part of a pass at 1,000 alarms is lost
  // in the noise of the rest of the pass, so growth shows from 10,000 on.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{10}, std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
    const std::string id = fmt::format("bench-pass-{}", size);
    std::vector<PulseEntry> entries;
    const auto far = static_cast<std::int64_t>(now_secs()) + 1'000'000;
    for (std::size_t index = 0; index < size; ++index) {
      entries.push_back(
          PulseEntry{far + static_cast<std::int64_t>(index), fmt::format("pass probe alarm {}", index)});
    }
    if (size > 0) write_pulse_file(pulse_file_path(id), entries);
    auto listener = start_listener(options, scratch, id, 2);
    if (!listener) return;
    std::this_thread::sleep_for(1s);
    const auto usage = measure_idle({listener->child->pid()}, options.pass_seconds);
    std::vector<Listener> one;
    one.push_back(std::move(*listener));
    stop_listeners(one);
    if (!usage || (*usage)[0].first.wakeups <= 0) continue;
    per_pass[size] = (*usage)[0].first.cpu_precise / (*usage)[0].first.wakeups;
  }
  if (!per_pass.contains(0)) return;
  append_rows(options.rows, growth_rows(per_pass, [&](long size, double seconds, long, double fixed) {
                return name(options, fmt::format("loop pass CPU, {} alarms (total {}; {} with none)", size,
                                                 format_seconds(seconds), format_seconds(fixed)));
              }));
}

// ---------------------------------------------------------------------------
// Short commands as a user runs them, whole processes from spawn to reap,
// interleaved with their baselines (A B A B ...): `vell --version` beside
// /bin/true, and `vell send` to a waiting listener beside a static C sender
// that sends the same frame to the same listener and waits for its
// confirmation the same way, but knows the port beforehand (no home, no
// registry lookup). Linux only: the baselines are native programs.

struct Paired {
  std::vector<double> mine;
  std::vector<double> theirs;
  int failures = 0;
};

Paired run_paired(int runs, const std::function<std::optional<WallRun>()>& mine,
                  const std::function<std::optional<WallRun>()>& theirs) {
  Paired paired;
  for (int run = -2; run < runs; ++run) {  // two warm-up pairs
    const auto a = mine();
    const auto b = theirs();
    if (!a || !b || a->status != 0 || b->status != 0) {
      ++paired.failures;
      continue;
    }
    if (run < 0) continue;
    paired.mine.push_back(a->seconds);
    paired.theirs.push_back(b->seconds);
  }
  return paired;
}

void bench_commands(const Options& options, const Scratch& scratch) {
  const fs::path true_program = "/bin/true";
  const fs::path sender = options.self.parent_path() / "vell_bench_sender";
  if (!platform::path_exists(true_program) || !platform::path_exists(sender) || !run_wall(true_program, {})) {
    std::cerr << "command rows: no /bin/true, no static C sender or no process timing here; skipped\n";
    return;
  }
  progress(
      fmt::format("short commands: {} runs each, interleaved with their baselines", options.command_runs));
  std::vector<Row> rows;
  const auto version = run_paired(
      options.command_runs, [&] { return run_wall(options.vell, {"--version"}); },
      [&] { return run_wall(true_program, {}); });
  if (!version.mine.empty()) {
    const double ratio = median(version.mine) / median(version.theirs);
    rows.push_back(
        ratio_row(options, fmt::format("`vell --version`, process wall (median of {})", version.mine.size()),
                  median(version.mine), median(version.theirs), format_seconds, "≤ 1.3× /bin/true",
                  yes_no(ratio <= 1.3)));
  }
  if (auto listener = start_listener(options, scratch, "bench-send")) {
    std::this_thread::sleep_for(SpoolWatch::kSettled + 1s);
    const auto address = lookup_address(listener->id, vellery_dir());
    const auto parsed = address ? parse_socket_address(*address) : std::nullopt;
    if (parsed) {
      int sent = 0;
      const auto send = run_paired(
          options.command_runs,
          [&] {
            return run_wall(options.vell,
                            {"send", listener->id, fmt::format("send-{}", sent++), "--from", "b"});
          },
          [&] {
            return run_wall(sender, {std::to_string(parsed->port), "b", fmt::format("c-send-{}", sent++)});
          });
      if (!send.mine.empty()) {
        const double ratio = median(send.mine) / median(send.theirs);
        rows.push_back(ratio_row(options,
                                 fmt::format("`vell send`, process wall (median of {})", send.mine.size()),
                                 median(send.mine), median(send.theirs), format_seconds,
                                 "≤ 1.5× static C sender", yes_no(ratio <= 1.5)));
      }
      if (send.failures > 0) {
        rows.push_back(Row{name(options, "`vell send` runs that failed"), std::to_string(send.failures), "0",
                           "", "0", "not met"});
      }
    }
    std::vector<Listener> one;
    one.push_back(std::move(*listener));
    stop_listeners(one);
  }
  append_rows(options.rows, rows);
  std::cerr << "   (baselines: /bin/true; a static C sender given the port)\n";
}

// ---------------------------------------------------------------------------
// A burst: `burst_frames` connections, one frame each, written by one
// thread as fast as it can, none waited for before the next is sent; a
// second thread collects each connection's close (the listener's
// confirmation). Beside the C accept-and-read loop, same sender. The
// kernel's ListenOverflows counter (TcpExt, for the whole machine) is read
// around each run. Linux only.

std::optional<std::uint64_t> listen_overflows() {
  const auto text = platform::read_file("/proc/net/netstat");
  if (!text) return std::nullopt;
  // Two "TcpExt:" lines: the names, then the values.
  const auto names_at = text->find("TcpExt:");
  if (names_at == std::string::npos) return std::nullopt;
  const auto values_at = text->find("TcpExt:", names_at + 1);
  if (values_at == std::string::npos) return std::nullopt;
  const auto line = [&](std::size_t at) {
    return std::string_view(*text).substr(at, text->find('\n', at) - at);
  };
  std::string_view names = line(names_at);
  std::string_view values = line(values_at);
  while (!names.empty() && !values.empty()) {
    const auto name_end = std::min(names.find(' '), names.size());
    const auto value_end = std::min(values.find(' '), values.size());
    if (names.substr(0, name_end) == "ListenOverflows") {
      std::uint64_t value = 0;
      std::from_chars(values.data(), values.data() + value_end, value);
      return value;
    }
    names.remove_prefix(std::min(name_end + 1, names.size()));
    values.remove_prefix(std::min(value_end + 1, values.size()));
  }
  return std::nullopt;
}

struct BurstResult {
  double seconds = 0;    // first connect to the last line printed
  int printed = 0;       // lines of the burst seen
  int twice = 0;         // bodies printed more than once
  bool in_order = true;  // printed in the order sent
  int confirmed = 0;     // connections closed in order by the listener
  std::uint64_t overflows = 0;
};

BurstResult run_burst(ListenerProcess& printer, std::uint16_t port, int frames, const std::string& tag) {
  BurstResult result;
  const auto overflows_before = listen_overflows();
  std::vector<std::unique_ptr<platform::Socket>> open(static_cast<std::size_t>(frames));
  std::atomic<int> sent{0};
  const auto begun = Steady::now();
  std::thread collector([&] {
    for (int index = 0; index < frames; ++index) {
      while (sent.load() <= index) std::this_thread::sleep_for(100us);
      if (!open[index]) continue;
      SocketStream stream(*open[index], Steady::now() + 30s);
      char byte = 0;
      const auto got = stream.read_some(std::span<char>(&byte, 1));
      if (got && *got == 0) ++result.confirmed;
      open[index].reset();
    }
  });
  for (int index = 0; index < frames; ++index) {
    auto connection = platform::connect_with_timeout(
        platform::SocketAddress{.host = "127.0.0.1", .port = port, .ipv6 = false}, kConnectTimeout);
    if (connection) {
      SocketStream stream(*connection, Steady::now());
      if (write_frame(stream, "burst", fmt::format("{}-{}", tag, index))) {
        open[index] = std::make_unique<platform::Socket>(std::move(*connection));
      }
    }
    sent.store(index + 1);
  }
  const std::string needle = ">" + tag + "-";
  std::optional<Steady::time_point> last;
  std::size_t next = 0;
  std::vector<int> order;
  while (static_cast<int>(order.size()) < frames) {
    const auto line = printer.wait_line(
        ChildStream::output, [&](const std::string& text) { return text.find(needle) != std::string::npos; },
        10s, &next);
    if (!line) break;
    const auto at = line->text.find(needle) + needle.size();
    order.push_back(parse_int(line->text.substr(at, line->text.find('<', at) - at)));
    last = line->steady;
  }
  collector.join();
  result.seconds = last ? seconds_between(begun, *last) : 0;
  std::vector<int> seen(static_cast<std::size_t>(frames), 0);
  for (std::size_t index = 0; index < order.size(); ++index) {
    if (order[index] >= 0 && order[index] < frames && ++seen[order[index]] == 2) ++result.twice;
    if (index > 0 && order[index] < order[index - 1]) result.in_order = false;
  }
  result.printed = static_cast<int>(order.size());
  const auto overflows_after = listen_overflows();
  if (overflows_before && overflows_after) result.overflows = *overflows_after - *overflows_before;
  return result;
}

void bench_burst(const Options& options, const Scratch& scratch) {
  const fs::path baseline_program = options.self.parent_path() / "vell_bench_accept_read";
  if (!platform::path_exists(baseline_program) || !listen_overflows()) {
    std::cerr << "burst: no C accept-and-read loop or no /proc/net/netstat here; skipped\n";
    return;
  }
  const int frames = options.burst_frames;
  progress(fmt::format("burst: {} frames from one sender", frames));
  std::optional<BurstResult> baseline;
  if (auto server = start_child(baseline_program, {}, scratch.root())) {
    if (const auto port = baseline_port(**server)) baseline = run_burst(**server, *port, frames, "c-burst");
  }
  std::optional<BurstResult> mine;
  if (auto listener = start_listener(options, scratch, "bench-burst")) {
    std::this_thread::sleep_for(SpoolWatch::kSettled + 1s);
    const auto address = lookup_address(listener->id, vellery_dir());
    if (const auto parsed = address ? parse_socket_address(*address) : std::nullopt) {
      mine = run_burst(*listener->child, parsed->port, frames, "burst");
    }
    std::vector<Listener> one;
    one.push_back(std::move(*listener));
    stop_listeners(one);
  }
  if (!mine || !baseline || baseline->seconds <= 0) {
    append_rows(options.rows, {Row{name(options, "burst"), "not measured", "", "", "", "not met"}});
    return;
  }
  const auto rate = [&](const BurstResult& r) { return r.seconds > 0 ? r.printed / r.seconds : 0.0; };
  const double ratio = rate(*mine) / rate(*baseline);
  const auto msgs = [](double value) { return format_number(value, "msg/s"); };
  append_rows(options.rows,
              {ratio_row(options, fmt::format("burst of {} frames, one sender, printed", frames), rate(*mine),
                         rate(*baseline), msgs, "≥ 0.8× C accept-and-read",
                         yes_no(mine->printed == frames && ratio >= 0.8)),
               Row{name(options, "burst: ListenOverflows during the run (whole machine)"),
                   std::to_string(mine->overflows), std::to_string(baseline->overflows), "", "0",
                   yes_no(mine->overflows == 0)},
               Row{name(options, "burst: printed / twice / in order / confirmed"),
                   fmt::format("{} / {} / {} / {}", mine->printed, mine->twice, mine->in_order ? "yes" : "no",
                               mine->confirmed),
                   fmt::format("{} / {} / {} / {}", baseline->printed, baseline->twice,
                               baseline->in_order ? "yes" : "no", baseline->confirmed),
                   "", fmt::format("{} / 0 / yes / {}", frames, frames),
                   yes_no(mine->printed == frames && mine->twice == 0 && mine->in_order &&
                          mine->confirmed == frames)}});
  std::cerr << "   (baseline: a C loop that accepts, reads one frame, prints a line and closes)\n";
}

// ---------------------------------------------------------------------------
// Start-up with overdue alarms: a pulse file of `overdue_alarms` alarms,
// all due, and a listener started on it, from process start to the last of
// their EVENT lines. Beside the same number of rows inserted into a spool
// of the same schema in one transaction.

double one_transaction(const fs::path& file, int rows) {
  std::error_code error;
  fs::remove(file, error);
  const auto begun = Steady::now();
  auto connection = sqlite::open_store(file);
  if (!connection) return 0;
  if (!connection->execute("CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
                           "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
                           "deferred INTEGER NOT NULL DEFAULT 0)")) {
    return 0;
  }
  {
    auto transaction = sqlite::WriteTransaction::begin(*connection);
    if (!transaction) return 0;
    auto insert = connection->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)");
    if (!insert) return 0;
    for (int row = 0; row < rows; ++row) {
      insert->reset();
      if (!insert->bind(1, "TIMED PULSE") || !insert->bind(2, fmt::format("overdue alarm {}", row)) ||
          !insert->bind(3, static_cast<std::int64_t>(now_secs())) || !insert->bind(4, std::int64_t{0}) ||
          !insert->run()) {
        return 0;
      }
    }
    if (!transaction->commit()) return 0;
  }
  return seconds_between(begun, Steady::now());
}

void bench_overdue(const Options& options, const Scratch& scratch) {
  const int count = options.overdue_alarms;
  progress(fmt::format("start-up with {} overdue alarms", count));
  const std::string id = "bench-overdue";
  std::vector<PulseEntry> entries;
  const auto past = static_cast<std::int64_t>(now_secs()) - 3600;
  for (int index = 0; index < count; ++index) {
    entries.push_back(PulseEntry{past + index % 600, fmt::format("overdue-{}", index)});
  }
  write_pulse_file(pulse_file_path(id), entries);
  double seconds = 0;
  int printed = 0;
  auto child = start_child(options.vell, {"poll", id, "listen", "--fresh"}, scratch.root());
  if (child) {
    std::size_t next = 0;
    std::optional<Steady::time_point> last;
    while (printed < count) {
      const auto line = (*child)->wait_line(
          ChildStream::output,
          [](const std::string& text) { return text.find(">overdue-") != std::string::npos; }, 120s, &next);
      if (!line) break;
      ++printed;
      last = line->steady;
    }
    if (last) seconds = seconds_between((*child)->started(), *last);
    (void)platform::write_file(agent_dir(id) / ".stop", "");
    if (!(*child)->wait_for_exit(10s)) (*child)->kill();
  }
  const double baseline = one_transaction(scratch.root() / "one-transaction.db", count);
  if (printed == 0 || baseline <= 0) {
    append_rows(options.rows,
                {Row{name(options, "start-up with overdue alarms"), "not measured", "", "", "", "not met"}});
    return;
  }
  const bool met = printed == count && seconds <= 0.5 && seconds <= 3 * baseline;
  append_rows(
      options.rows,
      {ratio_row(options,
                 fmt::format("start-up: {} overdue alarms fired and printed ({} printed)", count, printed),
                 seconds, baseline, format_seconds, "≤ 500 ms and ≤ 3× one transaction", yes_no(met))});
  std::cerr << "   (baseline: the same number of rows inserted into a spool in one transaction)\n";
}

// ---------------------------------------------------------------------------
// The harness's own children.

[[noreturn]] void child_baseline_server() {
  auto listener = platform::listen_loopback();
  if (!listener) end_process(1);
  const auto address = platform::local_address(*listener);
  if (!address) end_process(1);
  platform::write_stream(platform::Stream::output, fmt::format("PORT {}\n", address->port));
  for (;;) {
    auto connection = platform::accept_connection(*listener);
    if (!connection) continue;
    SocketStream stream(*connection, Steady::now() + 2s);
    const auto text = read_frame(stream);
    if (!text) continue;
    const ParsedMessage message = parse_message_text(*text);
    platform::write_stream(
        platform::Stream::output,
        fmt::format("<EVENT type=\"msg\" from=\"{}\">{}</EVENT>\n", message.reply_to, message.body));
  }
}

// Sleeps until each of `count` whole seconds from `first` on begins and
// prints "TICK <second>": waking at the instant, as cheaply as it is done here.
[[noreturn]] void child_sleeper(std::int64_t first, int count) {
  for (std::int64_t second = first; second < first + count; ++second) {
    std::this_thread::sleep_until(wall_of(second));
    platform::write_stream(platform::Stream::output, fmt::format("TICK {}\n", second));
  }
  end_process(0);
}

[[noreturn]] void child_idle_loop(int interval_ms) {
  auto socket = platform::listen_loopback();
  if (!socket) end_process(1);
  for (;;) (void)platform::wait_readable(*socket, milliseconds(interval_ms));
}

// Prints the rows of a rows file as one Markdown table, its columns aligned
// (widths counted in code points, so "µs" and "≤" take one column each).
int print_table(const fs::path& file) {
  const auto text = platform::read_file(file);
  if (!text) {
    std::cerr << "cannot read " << path_to_utf8(file) << "\n";
    return 1;
  }
  std::vector<std::vector<std::string>> rows{{"name", "value", "baseline", "ratio", "goal", "met?"}};
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    fields.resize(6);
    rows.push_back(std::move(fields));
  }
  const auto width = [](const std::string& cell) {
    std::size_t count = 0;
    for (const char c : cell) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
  };
  std::vector<std::size_t> widths(6, 0);
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < 6; ++column)
      widths[column] = std::max(widths[column], width(row[column]));
  }
  std::string out;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    out += "|";
    for (std::size_t column = 0; column < 6; ++column) {
      out += " " + rows[index][column] + std::string(widths[column] - width(rows[index][column]), ' ') + " |";
    }
    out += "\n";
    if (index == 0) {
      out += "|";
      for (std::size_t column = 0; column < 6; ++column) out += std::string(widths[column] + 2, '-') + "|";
      out += "\n";
    }
  }
  platform::write_stream(platform::Stream::output, out);
  return 0;
}

int run(const std::vector<std::string>& arguments) {
  if (arguments.size() >= 2 && arguments[1] == "child-baseline-server") child_baseline_server();
  if (arguments.size() >= 3 && arguments[1] == "child-idle-loop") child_idle_loop(parse_int(arguments[2]));
  if (arguments.size() >= 4 && arguments[1] == "child-sleeper") {
    child_sleeper(std::stoll(arguments[2]), parse_int(arguments[3]));
  }
  if (arguments.size() >= 3 && arguments[1] == "table") return print_table(path_from_utf8(arguments[2]));

  Options options;
  const auto self = platform::current_executable();
  if (!self) {
    std::cerr << "cannot tell where this executable is\n";
    return 1;
  }
  options.self = *self;
  options.vell =
      self->parent_path().parent_path() / "src" / std::string(platform::installed_executable_name());
  options.scratch = fs::temp_directory_path() / fmt::format("vell-bench-{}", platform::current_pid());
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    const auto value = [&]() -> std::string {
      if (index + 1 >= arguments.size()) {
        std::cerr << argument << " needs a value\n";
        end_process(2);
      }
      return arguments[++index];
    };
    if (argument == "--rows")
      options.rows = path_from_utf8(value());
    else if (argument == "--vell")
      options.vell = path_from_utf8(value());
    else if (argument == "--label")
      options.label = value() + " ";
    else if (argument == "--scratch")
      options.scratch = path_from_utf8(value());
    else if (argument == "--alarm-listeners")
      options.alarm_listeners = std::max(1, parse_int(value()));
    else if (argument == "--alarms")
      options.alarms_per_listener = std::max(1, parse_int(value()));
    else if (argument == "--messages")
      options.messages = std::max(1, parse_int(value()));
    else if (argument == "--idle-seconds")
      options.idle_seconds = std::max(1, parse_int(value()));
    else if (argument == "--idle-listeners")
      options.idle_listeners = std::max(2, parse_int(value()));
    else if (argument == "--pass-seconds")
      options.pass_seconds = std::max(1, parse_int(value()));
    else if (argument == "--burst-frames")
      options.burst_frames = std::max(1, parse_int(value()));
    else if (argument == "--overdue-alarms")
      options.overdue_alarms = std::max(1, parse_int(value()));
    else if (argument == "--command-runs")
      options.command_runs = std::max(1, parse_int(value()));
    else if (argument == "--alarm-p50-goal-ms")
      options.alarm_p50_goal = parse_int(value()) / 1000.0;
    else if (argument == "--alarm-p99-goal-ms")
      options.alarm_p99_goal = parse_int(value()) / 1000.0;
    else if (argument == "--message-goal-ms")
      options.message_goal = parse_int(value()) / 1000.0;
    else if (argument == "--only") {
      std::string list = value();
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) options.only.insert(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      std::cerr << "unknown argument: " << argument << "\n";
      return 2;
    }
  }
  if (!platform::path_exists(options.vell)) {
    std::cerr << "no vell executable at " << path_to_utf8(options.vell) << " (use --vell)\n";
    return 1;
  }
  const Scratch scratch(options.scratch);
  if (options.wants("alarm")) bench_alarm(options, scratch);
  if (options.wants("message")) bench_message(options, scratch);
  if (options.wants("throughput")) bench_throughput(options, scratch);
  if (options.wants("idle")) bench_idle(options, scratch);
  if (options.wants("startup")) bench_startup(options, scratch);
  if (options.wants("overdue")) bench_overdue(options, scratch);
  if (options.wants("burst")) bench_burst(options, scratch);
  if (options.wants("commands")) bench_commands(options, scratch);
  if (options.wants("pass")) bench_pass(options, scratch);
  return 0;
}

}  // namespace

}  // namespace vell::bench

int main(int argc, char** argv) {
  vell::platform::prepare_process();
  const int status = vell::bench::run(vell::platform::utf8_arguments(argc, argv));
  vell::end_process(status);
}
