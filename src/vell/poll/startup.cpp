#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "common/fatal.hpp"
#include "common/platform/env.hpp"
#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/process/stop_flag.hpp"
#include "common/spool/spool.hpp"
#include "common/time/clock.hpp"
#include "common/vellery/ancestry.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "common/vellery/listener_record.hpp"
#include "common/vellery/markers.hpp"
#include "vell/new_alarm/alarm_firing.hpp"
#include "vell/poll/loop_state.hpp"
#include "vell/poll/output.hpp"
#include "vell/poll/version.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

// Refuses to run beside a live listener of the same agent. Every doubt (no
// record, "BUSY", our own pid, a process that cannot be found) lets start-up go on.
Next refuse_duplicate(const ListenerOptions& options, const fs::path& agent_directory,
                      const fs::path& info_file, std::uint32_t pid) {
  if (options.fresh_start || !platform::path_exists(info_file)) return Next::go_on();
  if (platform::get_env("VELL_HANDOFF_CHILD")) return Next::go_on();
  const auto other = read_listener_pid(agent_directory);
  if (!other || *other == pid || !platform::process_alive(*other)) return Next::go_on();
  print_error_line(
      fmt::format("DUPLICATE:{} already has an active listener (pid {})", options.agent_id, *other));
  return Next::exit(1);
}

// Two listeners starting together would both pass the duplicate check
// before either has written its record. The check and the record it reads
// are therefore one step under the record's lock: the second to take it
// finds the first one's record. The wait is bounded; a lock that cannot be
// had is a doubt, and start-up goes on as without it.
std::optional<platform::FileLock> claim_record(const fs::path& agent_directory) {
  constexpr std::chrono::seconds kClaimLimit{5};
  (void)platform::make_directories(agent_directory);
  if (auto refusal = directory_refusal(agent_directory)) {
    stop_thread(fmt::format("Refusing to use {}", display_path(agent_directory)), *refusal);
  }
  auto lock = platform::FileLock::acquire_within(record_lock_path(agent_directory), kClaimLimit);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

void write_record(const ListenerOptions& options, const fs::path& info_file, std::uint32_t pid) {
  (void)write_startup_info_json(
      RecordStart{
          .agent_id = options.agent_id,
          .mode = options.mode,
          .pid = pid,
          .session_id = options.session_id,
          .psyche = options.psyche,
          .live = options.live,
          .parent_pid = resolve_parent_pid(),
      },
      info_file);
}

// A fresh inbox without message files, and a new ready file.
void prepare_inbox(const ListenerOptions& options, const fs::path& agent_directory,
                   const fs::path& ready_file) {
  if (!options.fresh_start && platform::path_exists(ready_file)) return;
  const fs::path inbox = inbox_path(agent_directory);
  if (auto created = platform::make_directories(inbox); !created) {
    stop_thread("Failed to create perch/inbox", created.error());
  }
  if (auto refusal = directory_refusal(inbox)) {
    stop_thread(fmt::format("Refusing to use {}", display_path(inbox)), *refusal);
  }
  platform::remove_file(ready_file);
  delete_inbox_messages(inbox);
  if (auto written = platform::write_file(ready_file, ""); !written) {
    stop_thread("Failed to create ready file", written.error());
  }
  print_info_line(kCheckMark, fmt::format("READY:{} ({})", options.agent_id, kVersionText));
}

// The DRAIN line's sender list: distinct non-empty senders in byte order.
std::string sender_list(const std::vector<DrainedMessage>& messages, std::vector<std::string> more) {
  std::set<std::string> senders(std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  for (const auto& message : messages) {
    if (!message.from_id.empty()) senders.insert(message.from_id);
  }
  if (senders.empty()) return "anonymous";
  return fmt::format("{}", fmt::join(senders, ", "));
}

bool may_have_more(const std::vector<DrainedMessage>& batch) {
  std::size_t bytes = 0;
  for (const auto& message : batch) bytes += message.from_id.size() + message.body.size();
  return bytes >= kDrainBatchBytes;
}

// The batch's EVENT lines, written at once.
bool print_lines(std::string_view agent_id, const std::vector<DrainedMessage>& batch, std::string& lines) {
  for (const auto& message : batch) append_event(lines, agent_id, message.from_id, message.body);
  return print_plain_output_checked(lines);
}

// Hands over what was queued while no listener ran, in batches bounded by
// kDrainBatchBytes, each printed and then marked delivered before the next
// is taken: a listener killed in between prints that batch again at its
// next start rather than never. Rows printed whose marks the spool refused
// are left in `unmarked`, for the loop to mark before it drains. When the first batch does not hold it all,
// the rest is counted (one row at a time) for the DRAIN line, and the
// batches stop at the last row counted. All of it goes through the spool
// connection that the loop holds afterwards.
Next deliver_queued(const ListenerOptions& options, const fs::path& info_file, SpoolConnection& spool,
                    std::vector<std::int64_t>& unmarked) {
  std::int64_t progress = 0;
  std::vector<std::int64_t>& ids = unmarked;
  DrainLimit limit{.max_bytes = kDrainBatchBytes,
                   .up_to_id = std::numeric_limits<std::int64_t>::max(),
                   .after_id = 0,
                   .last_taken = &progress,
                   .purge = true,
                   .unmarked = &ids};
  const auto say_failed = [&](const StoreError& error) {
    print_error_line(fmt::format("DRAIN_FAILED:{} (the messages stay in the spool and are tried again: {})",
                                 options.agent_id, error.display()));
  };
  auto first = drain_all_with_times(spool, vellery_dir(), limit);
  if (!first) {
    say_failed(first.error());
    return Next::go_on();
  }
  std::vector<DrainedMessage> batch = std::move(*first);
  if (batch.empty()) return Next::go_on();
  PendingSummary rest;
  if (may_have_more(batch)) {
    rest = summarize_pending(spool, vellery_dir()).value_or(PendingSummary{});
    limit.up_to_id = rest.last_id;
  }
  const std::size_t total = batch.size() + rest.count;
  // The record is marked after the lines.
  clear_idle_ready(options.agent_id);
  if (total >= 2) {
    print_info_line(kCheckMark, fmt::format("DRAIN:{} queued messages (senders: {})", total,
                                            sender_list(batch, std::move(rest.senders))));
  }
  std::size_t printed = 0;
  for (;;) {
    // One write for the batch; its buffer goes with it.
    if (std::string lines; !print_lines(options.agent_id, batch, lines)) {
      // Standard output is gone: nothing of this write reached anyone, and
      // what was not printed was not delivered and stays pending.
      ids.clear();
      print_error_line(
          fmt::format("OUTPUT_GONE:{} (standard output is closed; {} message(s) kept in the spool)",
                      options.agent_id, total > printed ? total - printed : batch.size()));
      return Next::exit(1);
    }
    printed += batch.size();
    if (auto marked = mark_delivered(spool, vellery_dir(), ids); !marked) {
      // Printed but still pending: taking more now would print these again.
      say_failed(marked.error());
      break;
    }
    ids.clear();
    if (rest.count == 0 || printed >= total) break;
    std::vector<DrainedMessage>().swap(batch);
    limit.after_id = progress;
    limit.purge = false;
    batch = drain_all_with_times(spool, vellery_dir(), limit).value_or(std::vector<DrainedMessage>{});
    if (batch.empty()) break;
  }
  mark_info_json_busy(info_file);
  if (options.exit_on_delivery) return Next::exit(0);
  return Next::go_on();
}

// The longest single wait. An interval of 0 would end every wait at once
// and turn the loop into a busy spin, so it takes the default; one too long
// for the clock is its longest duration.
std::chrono::nanoseconds wait_interval(std::uint64_t interval_ms) {
  if (interval_ms == 0) interval_ms = ListenerOptions{}.poll_interval_ms;
  const MonotonicClock::time_point zero{};
  return saturating_add<std::chrono::milliseconds>(zero, interval_ms) - zero;
}

std::optional<fs::path> drop_directory() {
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) return std::nullopt;
  return current / ".claude";
}

}  // namespace

// Start-up runs in a fixed order: the duplicate check, inbox and ready file,
// the record, the interrupt flag, the status file, queued messages, the
// socket, the waiting marker, the trigger, and the alarm scan.
std::expected<LoopState, Next> start_listener(const ListenerOptions& options,
                                              const ListenerSettings& settings) {
  const fs::path agent_directory = agent_dir(options.agent_id);
  const fs::path ready_file = ready_path(agent_directory);
  const fs::path info_file = info_json_path(agent_directory);
  const std::uint32_t pid = platform::current_pid();

  {
    const auto claimed = claim_record(agent_directory);
    if (const Next next = refuse_duplicate(options, agent_directory, info_file, pid); !next.goes_on()) {
      return std::unexpected(next);
    }
    prepare_inbox(options, agent_directory, ready_file);
    write_record(options, info_file, pid);
  }

  StopFlag stop_flag = new_stop_flag();
  install_interrupt_flag(stop_flag);
  write_status_file(options.agent_id, pid, options.mode);
  SpoolConnection spool(options.agent_id);
  std::vector<std::int64_t> unmarked;
  if (const Next next = deliver_queued(options, info_file, spool, unmarked); !next.goes_on())
    return std::unexpected(next);

  const auto interval = wait_interval(options.poll_interval_ms);
  auto endpoint = bind_endpoint(options.agent_id, interval);
  if (!endpoint) {
    print_error_line(fmt::format("Failed to bind: {}", endpoint.error()));
    return std::unexpected(Next::exit(1));
  }
  set_idle_ready(options.agent_id);

  LoopState state{
      .options = options,
      .settings = settings,
      .poll_interval = interval,
      .cache = {},
      .pulse_file = pulse_file_path(options.agent_id),
      .ready_file = ready_file,
      .info_file = info_file,
      .agent_directory = agent_directory,
      .endpoint = std::move(*endpoint),
      .stop_flag = std::move(stop_flag),
      .drop_dir = std::nullopt,
      .trigger_deadline = std::nullopt,
      .spool_deadline = std::nullopt,
      .arrivals = Arrivals(options.accept_unverified),
      .refusal_said = std::nullopt,
      .drain_failure_said = std::nullopt,
      .drain_singly = false,
      .unmarked = std::move(unmarked),
      .spool_watch = SpoolWatch(spool_path(agent_directory)),
      .spool = std::move(spool),
  };
  if (options.trigger_secs) {
    state.trigger_deadline =
        saturating_add<std::chrono::seconds>(MonotonicClock::now(), *options.trigger_secs);
  }
  state.cache = scan_pulse_file(state.pulse_file, state.spool);
  state.drop_dir = drop_directory();
  return state;
}

}  // namespace vell
