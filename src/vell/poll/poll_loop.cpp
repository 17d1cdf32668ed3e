#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/socket.hpp"
#include "common/process/plugins.hpp"
#include "common/spool/spool.hpp"
#include "common/time/clock.hpp"
#include "common/time/time_text.hpp"
#include "common/transport/frame.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/markers.hpp"
#include "vell/new_alarm/alarm_firing.hpp"
#include "vell/poll/drop_files.hpp"
#include "vell/poll/handoff.hpp"
#include "vell/poll/loop_state.hpp"
#include "vell/poll/next.hpp"
#include "vell/poll/output.hpp"

namespace vell {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::int64_t kMaxWaitMs = std::numeric_limits<std::int32_t>::max();

std::string debug_stamp(const std::optional<platform::FileStamp>& stamp) {
  if (!stamp) return "None";
  return fmt::format("Some({}ns, {} bytes, file {}:{})", stamp->modified_ns, stamp->size, stamp->volume,
                     stamp->identity);
}

std::string debug_instant(MonotonicClock::time_point instant) {
  const auto since = std::chrono::duration_cast<nanoseconds>(instant.time_since_epoch()).count();
  return fmt::format("{}.{:09}s", since / 1'000'000'000, since % 1'000'000'000);
}

// Writes the line that `make_line` forms, formed only when tracing is on:
// every pass traces, and formatting lines nobody reads was a good part of
// the cost of an idle pass.
template <typename MakeLine>
void trace(MakeLine&& make_line) {
  if (trace_enabled()) print_plain_error(make_line());
}

// Says that the spool refuses, at most once in a while: a spool that stays
// locked or broken must be heard of, but not once per message.
void say_refused(LoopState& state, const StoreError& error) {
  constexpr std::chrono::seconds kQuiet{10};
  const auto now = MonotonicClock::now();
  if (state.refusal_said && now - *state.refusal_said < kQuiet) return;
  state.refusal_said = now;
  print_error_line(
      fmt::format("SPOOL_REFUSED:{} (a message could not be stored and was left with its sender: {})",
                  state.agent_id(), error.display()));
}

// A drain that fails leaves every row it would have taken pending; the
// listener says so (at most once in a while) and from then on takes one
// row at a time, so that a batch that failed only for its size goes
// through.
void say_drain_failed(LoopState& state, std::string_view error) {
  state.drain_singly = true;
  constexpr std::chrono::seconds kQuiet{10};
  const auto now = MonotonicClock::now();
  if (state.drain_failure_said && now - *state.drain_failure_said < kQuiet) return;
  state.drain_failure_said = now;
  print_error_line(fmt::format("DRAIN_FAILED:{} (the messages stay in the spool and are tried again: {})",
                               state.agent_id(), error));
}

// A frame is taken once it is in the spool; one that the spool refuses is
// reset, so that its sender keeps it, and the listener says so. The sender
// is asked again with the row written and the write lock held, right
// before the commit: while the spool was busy, the sender's bound may have
// passed, and then it keeps the message itself (the row is rolled back).
void keep_in_spool(LoopState& state, ArrivedFrame& frame) {
  if (!frame.sender_waiting()) {
    frame.refuse();
    return;
  }
  const ParsedMessage message = parse_message_text(frame.text());
  auto batch = SpoolBatch::begin(state.spool, state.markers.vellery());
  std::expected<void, StoreError> stored =
      batch ? batch->insert(message.reply_to, message.body) : std::unexpected(batch.error());
  if (stored && !frame.sender_waiting()) {
    frame.refuse();
    return;
  }
  if (stored) stored = batch->commit();
  if (stored) {
    frame.confirm();
    return;
  }
  say_refused(state, stored.error());
  frame.refuse();
}

// Drained rows that could not be printed go back to the spool, as far as it
// takes them: the process ends right after. False when the spool refused.
bool keep_in_spool(LoopState& state, const ParsedMessage& message) {
  auto stored = spool_message(state.agent_id(), message.reply_to, message.body, state.markers.vellery());
  if (!stored)
    print_error_line(fmt::format(
        "SPOOL_LOST:{} (a message that could not be printed could not be stored again either: {})",
        state.agent_id(), stored.error().display()));
  return stored.has_value();
}

// Rows taken from the spool for printing: their delivery texts and, in
// the same order, their ids, which are marked delivered once the lines are
// out.
struct Taken {
  std::vector<std::string> texts;
  std::vector<std::int64_t> ids;
  // Nothing was read or written: the spool's stamps said it holds
  // nothing to take, and no marks waited.
  bool skipped = false;
};

// Marks rows delivered whose lines are out. A mark that fails keeps them in
// `state.unmarked`, to be marked before anything more is drained, so that
// they are not printed again while this listener runs.
void mark_printed(LoopState& state, std::span<const std::int64_t> ids) {
  state.unmarked.insert(state.unmarked.end(), ids.begin(), ids.end());
  if (state.unmarked.empty()) return;
  if (auto marked = mark_delivered(state.spool, state.markers.vellery(), state.unmarked); !marked) {
    say_drain_failed(state, marked.error().display());
    return;
  }
  state.unmarked.clear();
}

// drain_all or drain_deliverable, unless the spool is known to hold
// nothing that the drain would take.
// One batch of at most kDrainBatchBytes, of the rows above `progress` (the
// last id the batch before took), which it moves on. Nothing is taken
// while printed rows wait for their marks.
std::expected<Taken, StoreError> drain(LoopState& state, SpoolWatch::Drain kind, std::int64_t& progress) {
  const bool marks_waited = !state.unmarked.empty();
  if (marks_waited) {
    mark_printed(state, {});
    if (!state.unmarked.empty()) return std::unexpected(StoreError{"printed messages could not be marked"});
  }
  // Every caller has just looked at the markers or the vellery directory:
  // the stamps are read from the directory that look found.
  const SpoolWatch::Look look = state.spool_watch.look(state.markers.held_vellery());
  if (state.spool_watch.known_empty(look, kind))
    return Taken{.texts = {}, .ids = {}, .skipped = !marks_waited};
  Taken taken;
  const DrainLimit limit{.max_bytes = state.drain_singly ? 1 : kDrainBatchBytes,
                         .up_to_id = std::numeric_limits<std::int64_t>::max(),
                         .after_id = progress,
                         .last_taken = &progress,
                         .purge = progress == 0,
                         .unmarked = &taken.ids};
  auto texts = kind == SpoolWatch::Drain::all
                   ? drain_all(state.spool, state.markers.vellery(), limit)
                   : drain_deliverable(state.spool, state.markers.vellery(), limit);
  if (!texts) {
    say_drain_failed(state, texts.error().display());
    return std::unexpected(texts.error());
  }
  if (texts->empty()) {
    state.spool_watch.found_empty(look, kind);
  } else {
    state.spool_watch.forget();
  }
  taken.texts = std::move(*texts);
  return taken;
}

// Whether a drain may have stopped at its byte bound with more to take.
bool may_have_more(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  return bytes >= kDrainBatchBytes;
}

// The end of exit-on-delivery mode: the row goes, the record reads "BUSY",
// and the socket closes when the state is released.
Next finish_listener(LoopState& state) {
  retire_endpoint(state.endpoint);
  keep_queued_messages(state);
  return Next::finished();
}

Next terminate_listener(LoopState& state) {
  stop_listening(state);
  print_info_line(kHeavyCross, fmt::format("TERMINATED:{}", state.agent_id()));
  return Next::exit(0);
}

// Standard output is gone (its reader has ended): what could not be
// printed was not delivered. Drained rows not printed are still pending
// (counted in `kept_already`), the arrivals in `undelivered` go to the
// spool, the listener leaves the registry so that senders spool from now
// on, and the process ends with status 1; the next listener prints what
// was kept.
Next output_gone(LoopState& state, std::vector<ParsedMessage> undelivered, std::size_t kept_already = 0) {
  std::size_t kept = kept_already;
  for (const auto& message : undelivered) kept += keep_in_spool(state, message) ? 1 : 0;
  stop_listening(state);
  print_error_line(fmt::format("OUTPUT_GONE:{} (standard output is closed; {} message(s) kept in the spool)",
                               state.agent_id(), kept));
  return Next::exit(1);
}

// Prints the taken rows in order and then `last`, if any; when a line is
// not taken, the listener ends through output_gone. The lines go out in
// writes of up to about 1 MiB, and the rows of each write are marked
// delivered right after it: a listener killed in between prints them again
// at its next start, and one whose output is gone leaves what it did not
// write pending. Each text is formed into its line straight in the write
// buffer, one message at a time.
Next print_in_order(LoopState& state, const Taken& taken, const ParsedMessage* last) {
  constexpr std::size_t kWriteBytes = std::size_t{1} << 20;
  const auto& texts = taken.texts;
  const std::size_t count = texts.size() + (last != nullptr ? 1 : 0);
  std::string lines;
  std::size_t first_unwritten = 0;
  const auto written_ids = [&](std::size_t end) {
    end = std::min(end, texts.size());
    const std::size_t begin = std::min(first_unwritten, end);
    return std::span<const std::int64_t>(taken.ids).subspan(begin, end - begin);
  };
  for (std::size_t i = 0; i < count; ++i) {
    try {
      if (i < texts.size()) {
        const MessageParts message = message_parts(texts[i]);
        append_event(lines, state.agent_id(), message.reply_to, message.body);
      } else {
        append_event(lines, state.agent_id(), last->reply_to, last->body);
      }
    } catch (const std::bad_alloc&) {
      // Taken from the spool but not printable here: the rows stay pending
      // (the arrival goes to the spool, needing no more than its own text),
      // said, and the listener ends so that the next one starts with its
      // memory free.
      std::string().swap(lines);
      std::size_t kept = texts.size() > first_unwritten ? texts.size() - first_unwritten : 0;
      if (last != nullptr) kept += keep_in_spool(state, *last) ? 1 : 0;
      stop_listening(state);
      print_error_line(
          fmt::format("DRAIN_FAILED:{} (out of memory while printing; {} message(s) back in the spool)",
                      state.agent_id(), kept));
      return Next::exit(1);
    }
    if (lines.size() < kWriteBytes && i + 1 < count) continue;
    if (!print_plain_output_checked(lines)) {
      // Nobody reads the stream any more: nothing of this write reached anyone.
      const std::size_t pending = texts.size() > first_unwritten ? texts.size() - first_unwritten : 0;
      std::vector<ParsedMessage> undelivered;
      if (last != nullptr) undelivered.push_back(*last);
      return output_gone(state, std::move(undelivered), pending);
    }
    mark_printed(state, written_ids(i + 1));
    // A large message leaves no buffer of its size behind.
    if (lines.capacity() > 2 * kWriteBytes) {
      std::string().swap(lines);
    } else {
      lines.clear();
    }
    first_unwritten = i + 1;
  }
  return Next::go_on();
}

// Prints `first` and every further batch that the drain of `kind` takes
// while the batches come back full, each printed before the next is taken,
// so that a spool of any size passes through a bounded amount of memory.
Next print_batches(LoopState& state, Taken first, SpoolWatch::Drain kind, std::int64_t progress) {
  Taken batch = std::move(first);
  for (;;) {
    if (const Next next = print_in_order(state, batch, nullptr); !next.goes_on()) return next;
    if (!may_have_more(batch.texts)) return Next::go_on();
    batch = Taken{};
    // Printing took its time: the vellery directory is looked at again
    // before the drain reads the spool's stamps from it.
    (void)state.markers.vellery();
    auto taken = drain(state, kind, progress);
    if (!taken || taken->texts.empty()) return Next::go_on();
    batch = std::move(*taken);
  }
}

// Prints a batch of delivery texts, and those after it, with the agent counted busy meanwhile.
Next deliver_batch(LoopState& state, Taken texts, SpoolWatch::Drain kind, std::int64_t progress) {
  clear_idle_ready(state.agent_id());
  if (const Next next = print_batches(state, std::move(texts), kind, progress); !next.goes_on()) return next;
  if (state.options.exit_on_delivery) return finish_listener(state);
  set_idle_ready(state.agent_id());
  return Next::go_on();
}

// Step 1: reload the alarms when the pulse file is not the one they were
// read from. True when they were reloaded.
bool check_pulse_file(LoopState& state) {
  const auto current = platform::file_stamp(state.pulse_file);
  if (current == state.cache.mtime) return false;
  trace([&] {
    return fmt::format("[POLL-DEBUG] mtime changed: {} -> {}\n", debug_stamp(state.cache.mtime),
                       debug_stamp(current));
  });
  PulseCache loaded = load_pulse_cache(state.pulse_file);
  trace(
      [&] { return fmt::format("[POLL-DEBUG] loaded {} entries from pulse file\n", loaded.entries.size()); });
  state.cache.entries = without_unremoved(std::move(loaded.entries), state.cache.unremoved);
  state.cache.mtime = loaded.mtime ? loaded.mtime : current;
  return true;
}

// Step 3.
Next check_trigger(LoopState& state) {
  if (!state.trigger_deadline || MonotonicClock::now() < *state.trigger_deadline) return Next::go_on();
  const std::string stamp = local_stamp_now();
  clear_idle_ready(state.agent_id());
  retire_endpoint(state.endpoint);
  keep_queued_messages(state);
  print_plain_output(fmt::format("PULSE_TRIGGER ({})\n", stamp));
  return Next::exit(0);
}

// Step 4: spooled messages that waited too long for the agent are delivered anyway.
Next check_spool_timeout(LoopState& state) {
  if (!state.spool_deadline) return Next::go_on();
  if (state.markers.idle_ready()) {
    state.spool_deadline.reset();
    return Next::go_on();
  }
  const auto waiting = count_deliverable(state.spool, state.markers.vellery());
  if (waiting && *waiting == 0) {
    state.spool_deadline.reset();
    return Next::go_on();
  }
  if (MonotonicClock::now() < *state.spool_deadline) return Next::go_on();
  // A drain that fails leaves the timeout expired, so that the next pass
  // tries again; only a drain that took something is announced and delivered.
  std::int64_t progress = 0;
  auto texts = drain(state, SpoolWatch::Drain::all, progress);
  if (!texts) return Next::go_on();
  state.spool_deadline.reset();
  if (texts->texts.empty()) return Next::go_on();
  print_info_line(kCheckMark, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", state.agent_id()));
  return deliver_batch(state, std::move(*texts), SpoolWatch::Drain::all, progress);
}

// Steps 5 to 7: Ctrl-C, a deleted ready file, a stop marker. With
// `after_look`, the markers' last look (step 12's, made in the same
// wake-up with nothing but looks since) answers for the stop marker's
// directory.
Next check_stop_requests(LoopState& state, bool after_look) {
  if (state.stop_flag->load()) {
    platform::remove_file(state.ready_file);
    return terminate_listener(state);
  }
  if (!platform::path_exists(state.ready_file)) return terminate_listener(state);
  if (after_look ? state.markers.stop_requested_after_last_look() : state.markers.stop_requested()) {
    clear_stop_request(state.agent_id(), state.markers.vellery());
    platform::remove_file(state.ready_file);
    return terminate_listener(state);
  }
  return Next::go_on();
}

// Step 9: the wait ends when the next alarm's second begins or after one
// interval, whichever comes first. The distance to the alarm is measured
// from the wall clock's reading, fractions of a second included, so that the
// wait ends at the due instant rather than up to a second after it.
int compute_wait_ms(const LoopState& state) {
  const auto begin = MonotonicClock::now();
  auto deadline = saturating_add<nanoseconds>(begin, static_cast<std::uint64_t>(state.poll_interval.count()));
  // The deadline of whole seconds from now: no wait is ever longer.
  auto whole_deadline = deadline;
  const auto next = next_due_epoch(state.cache.entries);
  if (next) {
    const auto to_alarm = until_second(*next, std::chrono::system_clock::now(),
                                       std::chrono::duration_cast<nanoseconds>(state.poll_interval));
    deadline =
        std::min(deadline, saturating_add<nanoseconds>(begin, static_cast<std::uint64_t>(to_alarm.count())));
    whole_deadline = std::min(
        whole_deadline,
        saturating_add<std::chrono::seconds>(
            begin, static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(to_alarm).count())));
  }
  trace([&] {
    return fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n",
                       next ? fmt::format("Some({})", *next) : std::string("None"),
                       debug_instant(MonotonicClock::now()));
  });
  const std::int64_t cap = state.endpoint.poll_interval_ms().value_or(500);
  const auto now = MonotonicClock::now();
  const auto left = [&](MonotonicClock::time_point until) {
    return std::max(until - now, MonotonicClock::duration::zero());
  };
  // Up to the next whole millisecond: a wait that ended a fraction of a
  // millisecond before the alarm's second would find nothing due, and the
  // passes after it would wait zero milliseconds until the second begins.
  const std::int64_t remaining_ms =
      std::min({std::chrono::ceil<milliseconds>(left(deadline)).count(),
                std::chrono::floor<milliseconds>(left(whole_deadline)).count(), kMaxWaitMs});
  return static_cast<int>(std::max<std::int64_t>(std::min(cap, remaining_ms), 0));
}

MonotonicClock::time_point spool_deadline_from_now(const LoopState& state) {
  const auto timeout = std::max<std::int64_t>(state.settings.spool_timeout.count(), 0);
  return saturating_add<std::chrono::seconds>(MonotonicClock::now(), static_cast<std::uint64_t>(timeout));
}

// An arrival whose line was not taken goes into the spool instead (and is
// confirmed as such) while its sender waits; otherwise it is reset and
// left to its sender. True when it was kept.
bool spool_unprinted(LoopState& state, ArrivedFrame& frame, const ParsedMessage& message) {
  const bool kept = frame.sender_waiting() &&
                    spool_message(state.agent_id(), message.reply_to, message.body, state.markers.vellery());
  if (kept) {
    frame.confirm();
  } else {
    frame.refuse();
  }
  return kept;
}

// Prints the lines of `frames` in their order, a few frames a write, and
// confirms each write's frames right after it: a sender hears of its
// frame only once the line is out, and the moment between the two stays
// short. A write not taken ends the listener through output_gone, the
// frames of that write and after it kept in the spool as far as it goes.
Next print_arrivals(LoopState& state, std::span<ArrivedFrame* const> frames) {
  constexpr std::size_t kFramesPerWrite = 64;
  std::vector<ParsedMessage> messages;
  messages.reserve(frames.size());
  for (const ArrivedFrame* frame : frames) messages.push_back(parse_message_text(frame->text()));
  std::string lines;
  for (std::size_t first = 0; first < frames.size(); first += kFramesPerWrite) {
    const std::size_t end = std::min(frames.size(), first + kFramesPerWrite);
    lines.clear();
    for (std::size_t i = first; i < end; ++i)
      append_event(lines, state.agent_id(), messages[i].reply_to, messages[i].body);
    if (!print_plain_output_checked(lines)) {
      std::size_t kept = 0;
      for (std::size_t i = first; i < frames.size(); ++i)
        kept += spool_unprinted(state, *frames[i], messages[i]) ? 1 : 0;
      return output_gone(state, {}, kept);
    }
    for (std::size_t i = first; i < end; ++i) frames[i]->confirm();
  }
  return Next::go_on();
}

// Handling the frames of one arrival (step 10), in the order they
// completed. While the agent waits they are one delivery: whatever the
// spool still holds first, then each of them, with the marker cleared
// before and set again after, as for any batch. Otherwise each is kept in
// the spool and the spool timeout starts. Either way a sender hears that
// its frame was taken only afterwards; one that gave up is reset.
Next receive_messages(LoopState& state, std::span<ArrivedFrame> frames) {
  std::vector<ArrivedFrame*> waiting;
  waiting.reserve(frames.size());
  for (ArrivedFrame& frame : frames) {
    if (frame.sender_waiting()) {
      waiting.push_back(&frame);
    } else {
      frame.refuse();
    }
  }
  if (waiting.empty()) return Next::go_on();
  if (!state.markers.idle_ready()) {
    for (ArrivedFrame* frame : waiting) keep_in_spool(state, *frame);
    if (!state.spool_deadline) state.spool_deadline = spool_deadline_from_now(state);
    return Next::go_on();
  }
  std::int64_t progress = 0;
  auto queued = drain(state, SpoolWatch::Drain::all, progress).value_or(Taken{});
  clear_idle_ready(state.agent_id());
  // A queued line not taken ends the listener through output_gone; the
  // arrivals are then reset and left to their senders.
  if (const Next next = print_batches(state, std::move(queued), SpoolWatch::Drain::all, progress);
      !next.goes_on()) {
    for (ArrivedFrame* frame : waiting) frame->refuse();
    return next;
  }
  if (const Next next = print_arrivals(state, waiting); !next.goes_on()) return next;
  if (state.options.exit_on_delivery) return finish_listener(state);
  set_idle_ready(state.agent_id());
  return Next::go_on();
}

void print_refusals(const Collected& collected) {
  for (const auto& line : collected.refusal_lines) print_error_line(line);
}

// Every connection pending and every frame completed in this arrival, in
// the order they completed, handled together. In exit-on-delivery mode
// they are handled one by one, since the first delivery ends the listener
// and the rest is kept in the spool.
Next take_arrivals(LoopState& state) {
  Collected collected = state.arrivals.collect(state.endpoint);
  print_refusals(collected);
  std::span<ArrivedFrame> frames(collected.frames);
  while (!frames.empty()) {
    if (state.endpoint.deregistered()) {
      for (auto& frame : frames) keep_in_spool(state, frame);
      return Next::go_on();
    }
    const std::size_t count = state.options.exit_on_delivery ? 1 : frames.size();
    const Next next = receive_messages(state, frames.first(count));
    frames = frames.subspan(count);
    if (!next.goes_on()) {
      // Frames taken already are closed; a process that ends leaves the
      // rest to be reset, so that their senders keep them.
      if (!next.ends_process()) {
        for (auto& rest : frames) keep_in_spool(state, rest);
      }
      return next;
    }
  }
  return Next::go_on();
}

// Step 10. A wait that fails at once still takes its time, so that a broken
// socket cannot turn the loop into a busy spin.
Next wait_for_message(LoopState& state, int wait_ms) {
  const auto started = MonotonicClock::now();
  switch (state.arrivals.wait(state.endpoint, milliseconds(wait_ms))) {
    case platform::WaitResult::ready: return take_arrivals(state);
    case platform::WaitResult::timeout: return Next::go_on();
    case platform::WaitResult::failed: break;
  }
  std::this_thread::sleep_until(started + milliseconds(wait_ms));
  return Next::go_on();
}

// How long before an alarm's second a spool closed for the wait is opened
// again: more than an open takes, even on a busy machine.
constexpr milliseconds kOpenAhead{50};

// True when an alarm becomes due within `wait` from now.
bool alarm_due_within(const LoopState& state, milliseconds wait) {
  const auto next = next_due_epoch(state.cache.entries);
  return next && until_second(*next, std::chrono::system_clock::now(), wait + milliseconds(1)) <= wait;
}

// Step 10 with the spool at rest. Where an open spool pins its files'
// names, rest closes it for the wait; a wait that ends at a due alarm then
// opens it again a little before the end, so that the firing does not pay
// for the open and the files stay free for all but the last moments.
Next wait_resting(LoopState& state, int wait_ms) {
  state.spool.rest();
  const milliseconds wait{wait_ms};
  if (state.spool.is_open() || wait <= kOpenAhead || !alarm_due_within(state, wait)) {
    return wait_for_message(state, wait_ms);
  }
  const auto end = MonotonicClock::now() + wait;
  const auto first = wait - kOpenAhead;
  if (const Next next = wait_for_message(state, static_cast<int>(first.count())); !next.goes_on())
    return next;
  const auto now = MonotonicClock::now();
  if (now < end - kOpenAhead) return Next::go_on();  // woken by an arrival: the next pass waits again
  // A failure is the firing's to report, when it uses the spool itself.
  (void)state.spool.use(vellery_dir());
  const auto left =
      std::chrono::ceil<milliseconds>(std::max(end - MonotonicClock::now(), nanoseconds::zero()));
  return wait_for_message(state, static_cast<int>(left.count()));
}

// Step 11. The fired alarms leave the pulse file after step 12 has printed
// them (take_out_fired): their intent keeps a crash in between from firing
// them twice, and neither the rewrite nor the sync of the spool that must
// come before it stands between an alarm and its line.
DrainOutcome fire_due_alarms(LoopState& state) {
  // With no alarm cached and none waiting to leave the file, the firing
  // does nothing but trace that it was called.
  if (state.cache.entries.empty() && state.cache.unremoved.empty() && !trace_enabled()) return {};
  trace([&] {
    return fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n",
                       state.cache.entries.size());
  });
  return fire_due_into_cache(state.cache, state.spool, state.pulse_file);
}

// Step 12. `only_looked` tells whether it did nothing but look: the agent
// was busy, or the spool's stamps spared the drain.
Next deliver_when_idle(LoopState& state, bool& only_looked) {
  only_looked = true;
  if (!state.markers.idle_ready()) return Next::go_on();
  std::int64_t progress = 0;
  auto texts = drain(state, SpoolWatch::Drain::deliverable, progress);
  only_looked = texts && texts->skipped;
  if (!texts) return Next::go_on();
  state.spool_deadline.reset();
  if (texts->texts.empty()) return Next::go_on();
  return deliver_batch(state, std::move(*texts), SpoolWatch::Drain::deliverable, progress);
}

// Step 2.
Next check_drop_files(LoopState& state, bool& forwarded) { return handle_drop_files(state, forwarded); }

// Step 8: a newer installed executable takes the agent over.
Next check_handoff(LoopState& state) {
  if (auto target = find_handoff_target(state.registry_path)) return hand_off(state, std::move(*target));
  return Next::go_on();
}

}  // namespace

void keep_queued_messages(LoopState& state) {
  // How long the socket must stay quiet before nothing more is expected.
  constexpr milliseconds kQuietPeriod{100};
  while (state.arrivals.wait(state.endpoint, kQuietPeriod) == platform::WaitResult::ready) {
    Collected collected = state.arrivals.collect(state.endpoint);
    print_refusals(collected);
    for (auto& frame : collected.frames) keep_in_spool(state, frame);
  }
  // What is still incomplete is reset: its senders spool it themselves.
  state.arrivals.reset_all();
}

void stop_listening(LoopState& state) {
  if (!state.endpoint.socket().is_open()) return;  // stopped already: the endpoint is an empty shell
  deregister_endpoint(state.endpoint);
  keep_queued_messages(state);
  // Close the socket as well: a sender still holding the old address is then
  // refused and falls back to the spool, instead of writing into a queue that
  // nobody will ever accept.
  { AgentEndpoint closed = std::move(state.endpoint); }
}

namespace {

// Printed rows whose marks the spool kept refusing are tried once more
// at the end; what is still unmarked then is printed again by the next
// listener, and the listener says so.
void settle_marks(LoopState& state) {
  if (state.unmarked.empty()) return;
  auto marked = mark_delivered(state.spool, state.markers.vellery(), state.unmarked);
  if (marked) return;
  print_error_line(fmt::format(
      "DRAIN_FAILED:{} ({} printed message(s) could not be marked delivered and will be printed again: {})",
      state.agent_id(), state.unmarked.size(), marked.error().display()));
}

// A pass looks at everything the listener answers for, in a fixed order:
// the pulse file, the drop files, the trigger, the spool timeout, the stop
// requests and a newer installed executable. Then it waits on the socket
// until the next alarm is due or one interval has passed, takes every
// message completed meanwhile, fires what became due, and prints what the
// agent can take. The first step that asks for an end ends the pass and
// the loop: a signoff drop file, the trigger, a stop request or a handoff
// end the process; a delivery in exit-on-delivery mode finishes the
// listener.
//
// The home and vellery directories are looked at by step 12 and again by
// step 7, with nothing but other looks between them when the wake-up found
// nothing to do. Step 7 then takes step 12's look for its own (see
// AgentMarkers::stop_requested_after_last_look): a change to either
// directory in those microseconds is seen at the next pass's step 12, as
// the same change made right after step 7's look would be. Only within one
// wake-up: after a wait, and after anything that did more than look (a
// firing, a delivery, a reload, a forwarded drop file, a spool timeout
// running), step 7 looks afresh.
Next run_passes(LoopState& state) {
  bool only_looked = false;
  // Alarms that the start-up scan fired are printed now, not after a wait.
  if (const Next next = deliver_when_idle(state, only_looked); !next.goes_on()) return next;
  bool look_stands = false;
  for (;;) {
    if (check_pulse_file(state)) look_stands = false;
    bool forwarded = false;
    if (const Next next = check_drop_files(state, forwarded); !next.goes_on()) return next;
    if (forwarded) look_stands = false;
    if (const Next next = check_trigger(state); !next.goes_on()) return next;
    if (state.spool_deadline) look_stands = false;
    if (const Next next = check_spool_timeout(state); !next.goes_on()) return next;
    if (const Next next = check_stop_requests(state, std::exchange(look_stands, false)); !next.goes_on())
      return next;
    if (const Next next = check_handoff(state); !next.goes_on()) return next;
    const int wait_ms = compute_wait_ms(state);
    if (const Next next = wait_resting(state, wait_ms); !next.goes_on()) return next;
    const DrainOutcome fired = fire_due_alarms(state);
    const Next next = deliver_when_idle(state, only_looked);
    take_out_fired(state.cache, state.spool, state.pulse_file, fired);
    if (!next.goes_on()) return next;
    look_stands = only_looked && fired.fired == 0 && !fired.take_out_pending;
  }
}

}  // namespace

Next run_poll_loop(LoopState& state) {
  const Next next = run_passes(state);
  settle_marks(state);
  return next;
}

}  // namespace vell
