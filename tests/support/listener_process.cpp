/*
 * Runs a child program, captures its two output streams as text and as time-stamped lines, and
 * lets a test wait for text, a line or the exit. Starting a child also starts threads that fill a
 * shared State under its mutex and signal each change; the waiting methods sleep on that signal
 * and judge the State themselves. Destruction has a fixed order: kill the child, join the threads,
 * close the pipes. Further functions build the child's environment and send raw bytes to the
 * address an agent has in the registry.
 */
#include "support/listener_process.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/platform/env.hpp"
#include "common/platform/piped_child.hpp"
#include "common/platform/process.hpp"
#include "common/platform/socket.hpp"
#include "common/process/spawn.hpp"
#include "common/registry/registry.hpp"
#include "common/text/utf8.hpp"
#include "common/transport/delivery.hpp"

namespace vell::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A variable without a value is taken out of the inherited environment, which differs from setting
// it to an empty text.
ChildOptions scratch_child(const fs::path& root, const fs::path& home, bool trace) {
  const std::string root_text = path_to_utf8(root);
  return ChildOptions{.environment = {{"QUV_HOME", path_to_utf8(home)},
                                      {"USERPROFILE", root_text},
                                      {"LOCALAPPDATA", root_text},
                                      {"QUV_TRACE", trace ? std::optional<std::string>("1") : std::nullopt},
                                      {"VELL_SESSION_ID", std::nullopt},
                                      {"VELL_HANDOFF_CHILD", std::nullopt},
                                      {"VELL_UNDER_WRAPPER", std::nullopt}},
                      .directory = root};
}

fs::path vell_executable() {
  // The tests live in <build>/tests and the executable in <build>/src, with
  // the same extension as ours.
  const fs::path self = platform::current_executable().value_or(fs::path());
  fs::path program = self.parent_path().parent_path() / "src" / "vell";
  program += self.extension();
  return program;
}

// Shared by the caller's thread and the three helper threads: two readers
// and the waiter that notices the child's end.
struct ListenerProcess::State {
  platform::PipedChild child;
  Clock::time_point started;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // In these arrays index 0 is standard output and 1 is standard error, as index_of maps them. The
  // captured text keeps its line ends; the split lines do not.
  std::array<std::string, 2> captured;
  std::array<std::vector<ChildLine>, 2> lines;
  std::array<std::size_t, 2> line_start{0, 0};  // where the unfinished line begins in `captured`
  std::array<bool, 2> closed{false, false};
  bool released = false;  // the child has ended, its status is taken and its id is free again
  int status = 0;
  std::vector<std::thread> threads;

  void read_stream(std::size_t index, std::intptr_t pipe) {
    // Large enough that a burst of output costs few reads (and few stamps).
    std::vector<char> buffer(65536);
    for (;;) {
      // The read may block, so it runs without the lock; otherwise a silent child would block
      // every caller. A count of 0 is taken as the end of the stream.
      const std::size_t count = platform::read_pipe(pipe, buffer);
      // Stamped before taking the lock, so that waiting for the mutex does not make a line look
      // late. Lines completed by the same read share one stamp.
      const auto wall = std::chrono::system_clock::now();
      const auto steady = Clock::now();
      std::lock_guard lock(mutex);
      if (count == 0) {
        // Text after the last newline still becomes a line. When the output ended with a newline,
        // nothing is left over and no empty line is added.
        if (line_start[index] < captured[index].size()) add_line(index, captured[index].size(), wall, steady);
        closed[index] = true;
        changed.notify_all();
        return;
      }
      const std::size_t from = captured[index].size();
      captured[index].append(buffer.data(), count);
      // Earlier bytes were already searched, so the search starts at the new ones. If "ab" is
      // followed by "c\nd\n", the newline at 3 completes "abc" across both reads and the one at 5
      // completes "d".
      for (std::size_t end = from; (end = captured[index].find('\n', end)) != std::string::npos; ++end) {
        add_line(index, end, wall, steady);
      }
      changed.notify_all();
    }
  }

  // The unfinished line of stream `index`, up to `end`, becomes a line.
  void add_line(std::size_t index, std::size_t end, std::chrono::system_clock::time_point wall,
                Clock::time_point steady) {
    // The caller holds the mutex. `end` is the index of the newline, or the size of the text when
    // the stream closed without one.
    std::string text = captured[index].substr(line_start[index], end - line_start[index]);
    if (text.ends_with('\r')) text.pop_back();
    lines[index].push_back(ChildLine{.text = std::move(text), .wall = wall, .steady = steady});
    line_start[index] = end + 1;
  }

  void watch_child() {
    // Waits without the lock, which the readers and the caller need while the child runs. The
    // child is released afterwards under the lock, so whoever holds it and sees `released` false
    // can still signal the right process.
    platform::await_child_end(child);
    std::lock_guard lock(mutex);
    status = platform::release_child(child);
    released = true;
    changed.notify_all();
  }
};

namespace {

std::size_t index_of(ChildStream stream) { return stream == ChildStream::output ? 0 : 1; }

platform::PipedChildLaunch launch_for(const fs::path& program, const std::vector<std::string>& arguments,
                                      const ChildOptions& options) {
  // Starts from this process's own environment, so whatever the options do not mention reaches the
  // child unchanged.
  const auto entries = detail::changed_environment(platform::environment_entries(), options.environment,
                                                   platform::environment_names_ignore_case());
  return platform::PipedChildLaunch{.child = child_launch_for(program, arguments, split_environment(entries)),
                                    .directory = options.directory,
                                    .input = options.input,
                                    .own_console = options.interruptible};
}

}  // namespace

std::expected<ListenerProcess, std::string> ListenerProcess::start(const fs::path& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   const ChildOptions& options) {
  auto state = std::make_unique<State>();
  // Taken before the launch, so times measured from it include the cost of creating the process.
  state->started = Clock::now();
  auto child = platform::start_piped_child(launch_for(program, arguments, options));
  if (!child) return std::unexpected(child.error());
  state->child = *child;
  // The threads hold the State's address rather than this object's. A ListenerProcess may be moved
  // while they run, and the State stays where it is.
  State* shared = state.get();
  // With the reading end closed, nothing can take the child's output. The -1 keeps the destructor
  // from closing the pipe twice, and marking the stream closed keeps waits from expecting a reader
  // that was never started. No thread runs yet, so no lock is needed.
  if (options.output_closed) {
    platform::close_pipe(shared->child.output);
    shared->child.output = -1;
    shared->closed[0] = true;
  } else {
    shared->threads.emplace_back([shared] { shared->read_stream(0, shared->child.output); });
  }
  shared->threads.emplace_back([shared] { shared->read_stream(1, shared->child.error); });
  shared->threads.emplace_back([shared] { shared->watch_child(); });
  return ListenerProcess(std::move(state));
}

ListenerProcess::ListenerProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The source is left without a State. After that it may be destroyed or assigned to, but its other
// methods must not be called.
ListenerProcess::ListenerProcess(ListenerProcess&& other) noexcept = default;
ListenerProcess& ListenerProcess::operator=(ListenerProcess&& other) noexcept = default;

ListenerProcess::~ListenerProcess() {
  if (!state_) return;
  {
    // Killing under the lock: the waiter cannot release the child (and so
    // free its id for reuse) in between.
    std::lock_guard lock(state_->mutex);
    if (!state_->released) platform::kill_child(state_->child);
  }
  // Joined outside the lock, which the threads need in order to finish, and before the pipes are
  // closed, because the readers still use them.
  for (auto& thread : state_->threads) thread.join();
  if (state_->child.output != -1) platform::close_pipe(state_->child.output);
  platform::close_pipe(state_->child.error);
}

std::uint32_t ListenerProcess::pid() const { return state_->child.pid; }

Clock::time_point ListenerProcess::started() const { return state_->started; }

bool ListenerProcess::wait_for(ChildStream stream, std::string_view text,
                               std::chrono::milliseconds timeout) const {
  const std::size_t index = index_of(stream);
  std::unique_lock lock(state_->mutex);
  // Also wakes when the stream closes, since the text can no longer arrive; the second search then
  // decides the answer. The search covers everything captured since the start, so text that came
  // before the call counts at once.
  return state_->changed.wait_for(lock, timeout, [&] {
    return state_->captured[index].find(text) != std::string::npos || state_->closed[index];
  }) && state_->captured[index].find(text) != std::string::npos;
}

std::string ListenerProcess::text(ChildStream stream) const {
  std::lock_guard lock(state_->mutex);
  return state_->captured[index_of(stream)];
}

// `match` runs with the mutex held, so it must not call methods of this object: they would lock
// the same mutex again.
std::optional<ChildLine> ListenerProcess::wait_line(ChildStream stream,
                                                    const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds timeout,
                                                    std::size_t* next) const {
  const auto& lines = state_->lines[index_of(stream)];
  const bool& closed = state_->closed[index_of(stream)];
  std::size_t at = next != nullptr ? *next : 0;
  std::optional<ChildLine> found;
  const auto look = [&] {
    // After a match `at` is one past the matching line, so passing the same `next` again continues
    // behind it. With lines a, b and c, looking for b from 0 leaves 2. Without a match it ends at
    // the line count, and lines already refused are not tried twice.
    for (; !found && at < lines.size(); ++at) {
      if (match(lines[at].text)) found = lines[at];
    }
    return found.has_value() || closed;
  };
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout, look);
  if (next != nullptr) *next = at;
  return found;
}

std::vector<ChildLine> ListenerProcess::lines(ChildStream stream) const {
  std::lock_guard lock(state_->mutex);
  return state_->lines[index_of(stream)];
}

// Taken before an action, the count can serve as the starting `next` of wait_line, which then sees
// just the lines that follow.
std::size_t ListenerProcess::line_count(ChildStream stream) const {
  std::lock_guard lock(state_->mutex);
  return state_->lines[index_of(stream)].size();
}

std::optional<int> ListenerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The streams are complete once both pipes are closed. A process that the
  // child started may hold them open longer; the exit counts all the same.
  state_->changed.wait_for(lock, timeout,
                           [&] { return state_->released && state_->closed[0] && state_->closed[1]; });
  // If the child has ended but a pipe is still open, the status is returned after the full
  // timeout. With a timeout of 0 this is a plain check, and it can be repeated because the status
  // is kept.
  if (!state_->released) return std::nullopt;
  return state_->status;
}

// Does not wait for the end; wait_for_exit tells when the child is gone. Once the child has been
// released this does nothing, as its id may belong to another process.
void ListenerProcess::kill() {
  std::lock_guard lock(state_->mutex);
  if (!state_->released) platform::kill_child(state_->child);
}

bool ListenerProcess::interrupt() {
  std::lock_guard lock(state_->mutex);
  return !state_->released && platform::interrupt_child(state_->child);
}

CompletedRun run_to_end(const fs::path& program, const std::vector<std::string>& arguments,
                        const ChildOptions& options, std::chrono::milliseconds timeout) {
  auto child = ListenerProcess::start(program, arguments, options);
  if (!child) return CompletedRun{.status = std::nullopt, .output = "", .error = child.error()};
  CompletedRun run;
  // On a timeout the status stays empty and the output is what had arrived by then. The child is
  // killed when `child` goes out of scope.
  run.status = child->wait_for_exit(timeout);
  run.output = child->text(ChildStream::output);
  run.error = child->text(ChildStream::error);
  return run;
}

std::string frame_bytes(std::string_view text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string bytes;
  // The length goes first as four bytes, highest byte first: a text of 258 bytes starts with 00 00
  // 01 02. It must fit in 32 bits.
  for (const int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
  bytes.append(text);
  return bytes;
}

std::expected<platform::SocketAddress, std::string> registered_address(std::string_view agent_id,
                                                                       const fs::path& vellery) {
  const auto row = lookup_address(agent_id, vellery);
  if (!row) return std::unexpected("no registry row for the agent");
  auto address = parse_socket_address(*row);
  if (!address) return std::unexpected("unreadable registry address " + *row);
  return std::move(*address);
}

// Sends the bytes as given, without adding a length; pass them through frame_bytes first to send a
// whole frame.
std::expected<void, std::string> send_raw_bytes(std::string_view agent_id, const fs::path& vellery,
                                                std::string_view bytes) {
  const auto address = registered_address(agent_id, vellery);
  if (!address) return std::unexpected(address.error());
  auto socket = platform::connect_with_timeout(*address, kConnectTimeout);
  if (!socket) return std::unexpected(socket.error());
  while (!bytes.empty()) {
    const auto sent = platform::send_some(*socket, bytes);
    if (!sent) return std::unexpected(sent.error());
    // One send may take just part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(*sent);
  }
  return {};
}

namespace detail {

namespace {

bool same_name(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return a == b;
  // Folds ASCII letters alone and leaves other bytes as they are, independent of the locale.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::vector<std::string> changed_environment(std::vector<std::string> entries,
                                             const std::vector<EnvSetting>& settings,
                                             bool names_ignore_case) {
  // Old entries go first and new values are appended afterwards, so a changed name does not appear
  // twice. With case ignored, a setting for "PATH" also removes an inherited "Path=...".
  std::erase_if(entries, [&](const std::string& entry) {
    // A leading "=" belongs to the name (Windows keeps "=C:=C:\..." entries).
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=', 1));
    return std::ranges::any_of(settings, [&](const EnvSetting& setting) {
      return same_name(name, setting.name, names_ignore_case);
    });
  });
  for (const auto& setting : settings) {
    if (setting.value) entries.push_back(setting.name + "=" + *setting.value);
  }
  return entries;
}

}  // namespace detail

}  // namespace vell::testing
