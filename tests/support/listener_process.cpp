#include "support/listener_process.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/platform/process.hpp"
#include "common/platform/socket.hpp"
#include "common/registry/registry.hpp"
#include "common/transport/delivery.hpp"

namespace vell::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path vell_executable() {
  // The tests live in <build>/tests and the executable in <build>/src, with
  // the same extension as ours.
  const fs::path self = platform::current_executable().value_or(fs::path());
  fs::path program = self.parent_path().parent_path() / "src" / "vell";
  program += self.extension();
  return program;
}

// Shared by the test thread and the three helper threads: two readers and
// the waiter that notices the child's end.
struct ListenerProcess::State {
  detail::ChildHandles child;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::array<std::string, 2> captured;
  std::array<bool, 2> closed{false, false};
  bool released = false;  // the child has ended, its status is taken and its id is free again
  int status = 0;
  std::vector<std::thread> threads;

  void read_stream(std::size_t index, std::intptr_t pipe) {
    std::array<char, 4096> buffer;
    for (;;) {
      const std::size_t count = detail::read_pipe(pipe, buffer);
      std::lock_guard lock(mutex);
      if (count == 0) {
        closed[index] = true;
        changed.notify_all();
        return;
      }
      captured[index].append(buffer.data(), count);
      changed.notify_all();
    }
  }

  void watch_child() {
    detail::await_child_end(child);
    std::lock_guard lock(mutex);
    status = detail::release_child(child);
    released = true;
    changed.notify_all();
  }
};

namespace {

std::size_t index_of(ChildStream stream) { return stream == ChildStream::output ? 0 : 1; }

}  // namespace

std::expected<ListenerProcess, std::string> ListenerProcess::start(const fs::path& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   const ChildOptions& options) {
  auto child = detail::spawn_child(program, arguments, options);
  if (!child) return std::unexpected(child.error());
  auto state = std::make_unique<State>();
  state->child = *child;
  State* shared = state.get();
  if (options.output_closed) {
    detail::close_pipe(shared->child.output);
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
ListenerProcess::ListenerProcess(ListenerProcess&& other) noexcept = default;
ListenerProcess& ListenerProcess::operator=(ListenerProcess&& other) noexcept = default;

ListenerProcess::~ListenerProcess() {
  if (!state_) return;
  {
    // Killing under the lock: the waiter cannot release the child (and so
    // free its id for reuse) in between.
    std::lock_guard lock(state_->mutex);
    if (!state_->released) detail::kill_child(state_->child);
  }
  for (auto& thread : state_->threads) thread.join();
  if (state_->child.output != -1) detail::close_pipe(state_->child.output);
  detail::close_pipe(state_->child.error);
}

std::uint32_t ListenerProcess::pid() const { return state_->child.pid; }

bool ListenerProcess::wait_for(ChildStream stream, std::string_view text,
                               std::chrono::milliseconds timeout) const {
  const std::size_t index = index_of(stream);
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return state_->captured[index].find(text) != std::string::npos || state_->closed[index];
  }) && state_->captured[index].find(text) != std::string::npos;
}

std::string ListenerProcess::text(ChildStream stream) const {
  std::lock_guard lock(state_->mutex);
  return state_->captured[index_of(stream)];
}

std::optional<int> ListenerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The streams are complete once both pipes are closed. A process that the
  // child started may hold them open longer; the exit counts all the same.
  state_->changed.wait_for(lock, timeout,
                           [&] { return state_->released && state_->closed[0] && state_->closed[1]; });
  if (!state_->released) return std::nullopt;
  return state_->status;
}

void ListenerProcess::kill() {
  std::lock_guard lock(state_->mutex);
  if (!state_->released) detail::kill_child(state_->child);
}

bool ListenerProcess::interrupt() {
  std::lock_guard lock(state_->mutex);
  return !state_->released && detail::interrupt_child(state_->child);
}

CompletedRun run_to_end(const fs::path& program, const std::vector<std::string>& arguments,
                        const ChildOptions& options, std::chrono::milliseconds timeout) {
  auto child = ListenerProcess::start(program, arguments, options);
  if (!child) return CompletedRun{.status = std::nullopt, .output = "", .error = child.error()};
  CompletedRun run;
  run.status = child->wait_for_exit(timeout);
  run.output = child->text(ChildStream::output);
  run.error = child->text(ChildStream::error);
  return run;
}

std::string frame_bytes(std::string_view text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string bytes;
  for (const int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
  bytes.append(text);
  return bytes;
}

std::expected<void, std::string> send_raw_bytes(std::string_view agent_id, const fs::path& vellery,
                                                std::string_view bytes) {
  const auto row = lookup_address(agent_id, vellery);
  if (!row) return std::unexpected("no registry row for the agent");
  const auto address = parse_socket_address(*row);
  if (!address) return std::unexpected("unreadable registry address " + *row);
  auto socket = platform::connect_with_timeout(
      platform::SocketAddress{.host = address->host, .port = address->port, .ipv6 = address->ipv6},
      kConnectTimeout);
  if (!socket) return std::unexpected(socket.error());
  while (!bytes.empty()) {
    const auto sent = platform::send_some(*socket, bytes);
    if (!sent) return std::unexpected(sent.error());
    bytes.remove_prefix(*sent);
  }
  return {};
}

namespace detail {

namespace {

bool same_name(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return a == b;
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::vector<std::string> changed_environment(std::vector<std::string> entries,
                                             const std::vector<EnvSetting>& settings,
                                             bool names_ignore_case) {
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
