// The process-level benchmark harness: the real vell executable run as
// child processes, its standard output on a pipe as its agent reads it,
// each figure beside a baseline measured in the same run by the same code.
// Plain C++ (no Google Benchmark), so that it cross-builds for Windows and
// measures the Windows build under Wine as well.
//
//   vell_bench_harness [--rows FILE] [--vell PATH] [--label TEXT]
//                      [--only startup,alarm,message,throughput,idle,pass]
//                      [--alarm-listeners N] [--alarms N] [--messages N]
//                      [--idle-seconds S] [--idle-listeners N] [--pass-seconds S]
//                      [--scratch DIR]
//
//   vell_bench_harness table FILE   prints a rows file as one Markdown table
//
// Child modes (the harness starts itself in these for its baselines):
//   vell_bench_harness child-baseline-server   accept, read one frame, print a line; forever
//   vell_bench_harness child-idle-loop MS      wait on a socket MS at a time; forever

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
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/transport/delivery.hpp"
#include "common/transport/frame.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/markers.hpp"
#include "harness/child.hpp"
#include "harness/proc_stats.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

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
  std::unique_ptr<Child> child;
  Steady::time_point ready;       // when READY arrived on its standard error
  Steady::time_point registered;  // when its address and idle marker were first seen
};

bool wait_until(const std::function<bool()>& done, milliseconds timeout, milliseconds step = 2ms) {
  const auto deadline = Steady::now() + timeout;
  while (!done()) {
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

std::optional<Listener> start_listener(const Options& options, const Scratch& scratch, const std::string& id,
                                       int interval_ms = kPollIntervalMs) {
  auto child = Child::start(options.vell,
                            {"poll", id, "listen", "--interval-ms", std::to_string(interval_ms), "--fresh"},
                            scratch.root());
  if (!child) {
    std::cerr << "cannot start the listener: " << child.error() << "\n";
    return std::nullopt;
  }
  const std::string ready_text = "READY:" + id;
  const auto ready = (*child)->wait_line(
      Channel::error, [&](const std::string& line) { return line.find(ready_text) != std::string::npos; },
      60s);
  if (!ready) {
    std::cerr << "listener " << id << " never printed READY\n";
    for (const auto& line : (*child)->lines(Channel::error)) std::cerr << "  stderr: " << line.text << "\n";
    return std::nullopt;
  }
  // Ready for traffic once its address is registered and it waits for its agent.
  const fs::path vellery = vellery_dir();
  if (!wait_until([&] { return lookup_address(id, vellery).has_value() && is_idle_ready(id); }, 30s)) {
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
    if (!listener.child->wait_exit(5s)) listener.child->kill();
  }
  listeners.clear();
}

std::unique_ptr<Child> start_self(const Options& options, const Scratch& scratch,
                                  const std::vector<std::string>& arguments) {
  auto child = Child::start(options.self, arguments, scratch.root());
  if (!child) {
    std::cerr << "cannot start the harness child: " << child.error() << "\n";
    return nullptr;
  }
  return std::move(*child);
}

std::string name(const Options& options, std::string_view text) { return options.label + std::string(text); }

Row ratio_row(const Options& options, std::string_view row_name, double value, double baseline,
              const std::function<std::string(double)>& format, std::string goal = {}, std::string met = {}) {
  return Row{name(options, row_name), format(value),
             format(baseline),        baseline > 0 ? format_ratio(value / baseline) : std::string(),
             std::move(goal),         std::move(met)};
}

// The baseline server's port, from its first line.
std::optional<std::uint16_t> baseline_port(Child& server) {
  const auto line = server.wait_line(
      Channel::output, [](const std::string& text) { return text.starts_with("PORT "); }, 30s);
  if (!line) return std::nullopt;
  std::uint16_t port = 0;
  const std::string digits = line->text.substr(5);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port;
}

bool send_bare(std::uint16_t port, std::string_view from, std::string_view body) {
  auto connection = platform::connect_with_timeout(
      platform::IpEndpoint{.host = "127.0.0.1", .port = port, .ipv6 = false}, kConnectTimeout);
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
    auto version = Child::start(options.vell, {"--version"}, scratch.root());
    if (version) {
      const auto line = (*version)->wait_line(
          Channel::output, [](const std::string& text) { return !text.empty(); }, 30s);
      if (line) version_times.push_back(seconds_between((*version)->started(), line->steady));
      (void)(*version)->wait_exit(30s);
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
// listeners started at arbitrary moments do.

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
  for (int index = 0; index < options.alarm_listeners; ++index) {
    for (int alarm = 0; alarm < options.alarms_per_listener; ++alarm) {
      add_alarm(listeners[index].id, base + alarm, fmt::format("latency-probe-{}-{}", index, alarm));
    }
  }
  std::vector<double> latencies;
  const auto wall_of = [](std::int64_t epoch) { return WallClock::time_point(std::chrono::seconds(epoch)); };
  for (int index = 0; index < options.alarm_listeners; ++index) {
    for (int alarm = 0; alarm < options.alarms_per_listener; ++alarm) {
      const std::string needle = fmt::format("latency-probe-{}-{}<", index, alarm);
      const auto deadline = wall_of(base + alarm) + 5s;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - WallClock::now());
      const auto line = listeners[index].child->wait_line(
          Channel::output,
          [&](const std::string& text) {
            return text.find("type=\"alarm\"") != std::string::npos && text.find(needle) != std::string::npos;
          },
          std::max(left, milliseconds(0)));
      if (line) {
        latencies.push_back(std::chrono::duration<double>(line->wall - wall_of(base + alarm)).count());
      }
    }
  }
  stop_listeners(listeners);
  const int expected = options.alarm_listeners * options.alarms_per_listener;
  if (latencies.empty()) {
    append_rows(options.rows, {Row{name(options, "alarm latency"), "no alarm fired", "", "", "", "no"}});
    return;
  }
  const double interval = kPollIntervalMs / 1000.0;
  const double p50 = *percentile(latencies, 50);
  const double p99 = *percentile(latencies, 99);
  const double worst = maximum(latencies);
  const std::string count = static_cast<int>(latencies.size()) == expected
                                ? fmt::format("{} alarms", expected)
                                : fmt::format("{} of {} alarms fired", latencies.size(), expected);
  const std::string interval_text = format_seconds(interval) + " (interval)";
  append_rows(options.rows,
              {Row{name(options, fmt::format("alarm latency p50 ({})", count)), format_seconds(p50),
                   interval_text, format_ratio(p50 / interval), "≤ 300 ms", yes_no(p50 <= 0.3)},
               Row{name(options, "alarm latency p99"), format_seconds(p99), interval_text,
                   format_ratio(p99 / interval), "≤ 550 ms", yes_no(p99 <= 0.55)},
               Row{name(options, "alarm latency max"), format_seconds(worst), interval_text,
                   format_ratio(worst / interval), "", ""}});
  if (static_cast<int>(latencies.size()) != expected) {
    append_rows(options.rows,
                {Row{name(options, "alarms that never fired"),
                     std::to_string(expected - static_cast<int>(latencies.size())), "0", "", "0", "no"}});
  }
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
        if (const auto line = server->wait_line(Channel::output, ends_body(body), 10s, &next)) {
          baseline.push_back(seconds_between(begun, line->steady));
        }
      }
    }
  }

  std::vector<double> latencies;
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
      if (const auto line = listener->child->wait_line(Channel::output, ends_body(body), 10s, &next)) {
        latencies.push_back(seconds_between(begun, line->steady));
      }
    }
    std::vector<Listener> one;
    one.push_back(std::move(*listener));
    stop_listeners(one);
  }
  if (latencies.empty() || baseline.empty()) {
    append_rows(options.rows, {Row{name(options, "message latency"), "not measured", "", "", "", "no"}});
    return;
  }
  const double base50 = median(baseline);
  const double goal = 3 * base50 + spool_open;
  const double p50 = median(latencies);
  append_rows(
      options.rows,
      {ratio_row(options,
                 fmt::format("message latency p50 ({} messages, deliver_message → EVENT)", latencies.size()),
                 p50, base50, format_seconds,
                 fmt::format("≤ 3×baseline + 1 spool open ({}) = {}", format_seconds(spool_open),
                             format_seconds(goal)),
                 yes_no(p50 <= goal)),
       ratio_row(options, "message latency p99", *percentile(latencies, 99), *percentile(baseline, 99),
                 format_seconds)});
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
std::optional<Steady::time_point> nth_line_time(Child& child, const std::string& needle, std::size_t n,
                                                milliseconds timeout) {
  std::size_t seen = 0;
  std::size_t next = 0;
  for (;;) {
    const auto line = child.wait_line(
        Channel::output, [&](const std::string& text) { return text.find(needle) != std::string::npos; },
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
        if (wait_until([&] { return count_deliverable(id, vellery).value_or(0) >= total; }, 60s, 5ms)) {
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
    std::vector<std::unique_ptr<Child>> baselines;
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
      rows.push_back(ratio_row(options, "idle CPU, 1 listener (schedstat, ns resolution)",
                               mine.cpu_precise * per, theirs.cpu_precise * per, percent_of_core,
                               "≤ 0.1 % of a core", yes_no(mine.cpu_precise * per <= kGoal)));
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

int parse_int(const std::string& text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

int run(const std::vector<std::string>& arguments) {
  if (arguments.size() >= 2 && arguments[1] == "child-baseline-server") child_baseline_server();
  if (arguments.size() >= 3 && arguments[1] == "child-idle-loop") child_idle_loop(parse_int(arguments[2]));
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
