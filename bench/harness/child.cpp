/*
 * Runs a child process and collects its two output streams as time-stamped lines. Child::start
 * spawns the process through the platform functions in detail and gives each pipe a reader thread.
 * The readers append to lines_ and set closed_ under mutex_, then signal changed_, on which
 * wait_line sleeps. Process end is tracked apart from the streams, by reaped_, which is not under
 * the mutex, so wait_exit, kill and destruction belong to one thread.
 */
#include "harness/child.hpp"

#include <utility>

namespace vell::bench {

std::expected<std::unique_ptr<Child>, std::string> Child::start(const std::filesystem::path& program,
                                                                const std::vector<std::string>& arguments,
                                                                const std::filesystem::path& directory) {
  std::unique_ptr<Child> child(new Child());
  // Taken before the spawn, so times measured from started() include the cost of creating the
  // process.
  child->started_ = Steady::now();
  auto spawned = detail::spawn(program, arguments, directory);
  if (!spawned) return std::unexpected(spawned.error());
  child->pid_ = spawned->pid;
  child->process_ = spawned->process;
  child->pipes_[0] = spawned->output;
  child->pipes_[1] = spawned->error;
  // The readers hold the plain address of the heap object, which stays the same when the caller
  // moves the unique_ptr.
  Child* self = child.get();
  child->readers_[0] = std::thread([self] { self->read_loop(Channel::output, self->pipes_[0]); });
  child->readers_[1] = std::thread([self] { self->read_loop(Channel::error, self->pipes_[1]); });
  return child;
}

Child::~Child() {
  if (!reaped_) {
    if (!wait_exit(std::chrono::milliseconds(0))) {
      kill();
      (void)wait_exit(std::chrono::milliseconds(10'000));
    }
  }
  // A reader ends when its stream does, which needs the write end closed, so the child has to be
  // gone before the joins. The pipes are closed after them, as the readers still use them until
  // then.
  for (auto& reader : readers_) {
    if (reader.joinable()) reader.join();
  }
  for (auto pipe : pipes_) detail::close_pipe(pipe);
}

void Child::read_loop(Channel channel, std::intptr_t pipe) {
  const auto index = static_cast<int>(channel);
  std::string pending;
  char buffer[65536];
  for (;;) {
    const std::size_t count = detail::read_pipe(pipe, buffer, sizeof buffer);
    // One stamp per read: all lines completed by the same chunk carry the same moment.
    const auto wall = WallClock::now();
    const auto steady = Steady::now();
    if (count == 0) break;
    pending.append(buffer, count);
    std::vector<Line> complete;
    // A chunk "a\r\nb\nc" yields "a" and "b"; "c" stays in pending until its line feed arrives.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string text = pending.substr(0, end);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      complete.push_back(Line{std::move(text), wall, steady});
      pending.erase(0, end + 1);
    }
    if (complete.empty()) continue;
    {
      std::lock_guard lock(mutex_);
      for (auto& line : complete) lines_[index].push_back(std::move(line));
    }
    changed_.notify_all();
  }
  {
    // The unfinished last line and closed_ are set under one lock, so a waiter that finds the
    // channel closed can already see every line of it.
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_[index].push_back(Line{pending, WallClock::now(), Steady::now()});
    closed_[index] = true;
  }
  changed_.notify_all();
}

// Runs `match` with mutex_ held, so `match` must not call lines() or line_count() on this child.
// When nothing matches, `*next` still moves past the lines examined, and a later call does not
// look at them again.
std::optional<Line> Child::wait_line(Channel channel, const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds timeout, std::size_t* next) {
  const auto index = static_cast<int>(channel);
  const auto deadline = Steady::now() + timeout;
  std::size_t at = next != nullptr ? *next : 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    for (; at < lines_[index].size(); ++at) {
      if (match(lines_[index][at].text)) {
        if (next != nullptr) *next = at + 1;
        return lines_[index][at];
      }
    }
    if (next != nullptr) *next = at;
    // Tested after the scan, so lines that came just before the end of the stream are still found.
    if (closed_[index]) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Steady::now() >= deadline) {
      // One last look at what arrived with the timeout.
      for (; at < lines_[index].size(); ++at) {
        if (match(lines_[index][at].text)) {
          if (next != nullptr) *next = at + 1;
          return lines_[index][at];
        }
      }
      if (next != nullptr) *next = at;
      return std::nullopt;
    }
  }
}

std::vector<Line> Child::lines(Channel channel) const {
  std::lock_guard lock(mutex_);
  return lines_[static_cast<int>(channel)];
}

std::size_t Child::line_count(Channel channel) const {
  std::lock_guard lock(mutex_);
  return lines_[static_cast<int>(channel)].size();
}

bool Child::wait_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return true;
  if (!detail::wait_end(pid_, process_, timeout)) return false;
  detail::reap(pid_, process_);
  // From here on the pid or handle no longer belongs to this child, and the flag keeps kill() and
  // a second reap away from it.
  reaped_ = true;
  return true;
}

void Child::kill() {
  if (!reaped_) detail::kill(pid_, process_);
}

}  // namespace vell::bench
