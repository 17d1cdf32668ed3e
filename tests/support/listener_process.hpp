#pragma once
// The real vell executable run as a child process by the end-to-end tests
// and the benchmarks. Background threads read its standard output and
// standard error through pipes, so the child never blocks on a full pipe,
// and the caller waits for text or a line on either stream, or for the exit,
// with a deadline.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/socket_address.hpp"

namespace vell::testing {

// One change to the environment a child starts with: a value to set, or
// nothing to remove the variable.
struct EnvSetting {
  std::string name;
  std::optional<std::string> value;
};

// How a child starts: in `directory`, in this process's environment
// changed by `environment`, with standard input reading nothing.
struct ChildOptions {
  std::vector<EnvSetting> environment;
  std::filesystem::path directory;
  // Whether the test will interrupt it. On Windows that gives the child a
  // console of its own, which costs (under Wine, about a second at the
  // test's own exit), so only children that need it ask.
  bool interruptible = false;
  // Closes the reading end of the child's standard output at once, as a
  // reader such as `head` does when it has what it wanted.
  bool output_closed = false;
  // Standard input is read from this file; empty: the null device.
  std::filesystem::path input{};
};

enum class ChildStream { output, error };

// One line of a stream, without its line feed (and a carriage return before
// it), stamped with the moment the read that completed it returned. A last
// line without a line feed counts once the stream has ended.
struct ChildLine {
  std::string text;
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
};

// A child that runs in the scratch directory `root` and sees `home` as its
// QUV_HOME and `root` as its user profile, and nothing of the machine's own
// profile or of a listener that may have started this test run; `trace`
// turns its trace lines on.
[[nodiscard]] ChildOptions scratch_child(const std::filesystem::path& root, const std::filesystem::path& home,
                                         bool trace = false);

// The vell executable of this build: <build>/src/vell, beside the tests' own directory.
[[nodiscard]] std::filesystem::path vell_executable();

class ListenerProcess {
 public:
  // Fails with the system's message when the child cannot be started.
  [[nodiscard]] static std::expected<ListenerProcess, std::string> start(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const ChildOptions& options);

  ListenerProcess(ListenerProcess&& other) noexcept;
  ListenerProcess& operator=(ListenerProcess&& other) noexcept;
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;
  // Kills the child if it still runs, then reaps it and joins the readers.
  ~ListenerProcess();

  [[nodiscard]] std::uint32_t pid() const;
  // The moment just before the child was started.
  [[nodiscard]] std::chrono::steady_clock::time_point started() const;

  // True once `text` has appeared on the stream, now or within `timeout`.
  [[nodiscard]] bool wait_for(ChildStream stream, std::string_view text,
                              std::chrono::milliseconds timeout) const;
  // Everything the stream has carried so far.
  [[nodiscard]] std::string text(ChildStream stream) const;

  // The first line from index `*next` on (0 when `next` is null) that `match`
  // accepts, waiting up to `timeout` for it; `*next` then points past it, or
  // past every line looked at when there is none.
  [[nodiscard]] std::optional<ChildLine> wait_line(ChildStream stream,
                                                   const std::function<bool(const std::string&)>& match,
                                                   std::chrono::milliseconds timeout,
                                                   std::size_t* next = nullptr) const;
  // The lines the stream has carried so far.
  [[nodiscard]] std::vector<ChildLine> lines(ChildStream stream) const;
  [[nodiscard]] std::size_t line_count(ChildStream stream) const;

  // The exit status once the child has ended within `timeout` (128 plus the
  // signal number for a POSIX child ended by a signal), nothing otherwise.
  // After an exit, text() holds all the child wrote, unless a process it
  // started keeps the pipes open past `timeout`.
  [[nodiscard]] std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Ends the child at once (SIGKILL, TerminateProcess); wait_for_exit then
  // makes text() complete.
  void kill();

  // Delivers the console interrupt: SIGINT on POSIX, Ctrl-C on the child's
  // own console on Windows (an interruptible child only). False when the
  // system refuses.
  [[nodiscard]] bool interrupt();

 private:
  struct State;
  explicit ListenerProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A child run to its end.
struct CompletedRun {
  std::optional<int> status;  // nothing when it did not end within the timeout (it is killed then)
  std::string output;
  std::string error;
};

[[nodiscard]] CompletedRun run_to_end(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments, const ChildOptions& options,
                                      std::chrono::milliseconds timeout);

// A frame as a sender writes it: the 4-byte big-endian length of `text`, then `text`.
[[nodiscard]] std::string frame_bytes(std::string_view text);

// The address the registry of `vellery` holds for `agent_id`; fails with a
// description when there is no row or its address cannot be read.
[[nodiscard]] std::expected<platform::SocketAddress, std::string> registered_address(
    std::string_view agent_id, const std::filesystem::path& vellery);

// Connects to the address the registry of `vellery` holds for `agent_id`
// and writes `bytes` unchanged, then closes the connection. Fails with a
// description when there is no row or the connection or a write fails.
[[nodiscard]] std::expected<void, std::string> send_raw_bytes(std::string_view agent_id,
                                                              const std::filesystem::path& vellery,
                                                              std::string_view bytes);

namespace detail {

// `entries` ("NAME=value") with every variable named in `settings` removed
// and the set ones appended in order. Windows compares names without
// regard to ASCII letter case.
[[nodiscard]] std::vector<std::string> changed_environment(std::vector<std::string> entries,
                                                           const std::vector<EnvSetting>& settings,
                                                           bool names_ignore_case);

}  // namespace detail

}  // namespace vell::testing
