#pragma once
// A child process whose standard output and standard error are pipes that
// background threads read line by line, stamping each line with the moment
// its bytes arrived. This is how the harness sees the listener the way its
// agent does: EVENT lines on standard output, READY on standard error.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vell::bench {

using WallClock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

struct Line {
  std::string text;  // without the line feed
  WallClock::time_point wall;
  Steady::time_point steady;
};

enum class Channel { output = 0, error = 1 };

class Child {
 public:
  // Starts `program` with `arguments` in `directory`, in our environment,
  // standard input reading nothing.
  [[nodiscard]] static std::expected<std::unique_ptr<Child>, std::string> start(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const std::filesystem::path& directory);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child if it still runs, reaps it and joins the readers.
  ~Child();

  [[nodiscard]] std::uint32_t pid() const { return pid_; }
  [[nodiscard]] Steady::time_point started() const { return started_; }

  // The first line from index `*next` on (0 when `next` is null) that
  // `match` accepts, waiting up to `timeout` for it; `*next` then points
  // past it.
  [[nodiscard]] std::optional<Line> wait_line(Channel channel,
                                              const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout, std::size_t* next = nullptr);
  [[nodiscard]] std::vector<Line> lines(Channel channel) const;
  [[nodiscard]] std::size_t line_count(Channel channel) const;

  // True once the child has ended within `timeout`.
  bool wait_exit(std::chrono::milliseconds timeout);
  void kill();

 private:
  Child() = default;
  void read_loop(Channel channel, std::intptr_t pipe);

  std::uint32_t pid_ = 0;
  std::intptr_t process_ = -1;  // the process HANDLE on Windows
  std::intptr_t pipes_[2] = {-1, -1};
  Steady::time_point started_;
  bool reaped_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_[2];
  bool closed_[2] = {false, false};
  std::thread readers_[2];
};

namespace detail {
struct Spawned {
  std::uint32_t pid = 0;
  std::intptr_t process = -1;
  std::intptr_t output = -1;
  std::intptr_t error = -1;
};
[[nodiscard]] std::expected<Spawned, std::string> spawn(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments,
                                                        const std::filesystem::path& directory);
// At least one byte, or 0 at the end of the stream or on a failure.
[[nodiscard]] std::size_t read_pipe(std::intptr_t pipe, char* buffer, std::size_t size);
void close_pipe(std::intptr_t pipe);
// True once ended within the timeout (the child is not reaped).
[[nodiscard]] bool wait_end(std::uint32_t pid, std::intptr_t process, std::chrono::milliseconds timeout);
void reap(std::uint32_t pid, std::intptr_t process);
void kill(std::uint32_t pid, std::intptr_t process);
}  // namespace detail

}  // namespace vell::bench
