/*
 * Starts a child with its standard output and error on two pipes, then reads, signals and reaps it
 * by plain descriptors and its pid. The caller reads each pipe until 0, waits with
 * await_child_end, and calls release_child last, since the pid stays reserved only until then.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/platform/piped_child.hpp"
#include "common/platform/posix_fd.hpp"
#include "common/platform/posix_spawn.hpp"

namespace vell::platform {

namespace {

// Both ends close-on-exec: only the dup2 copies in the child survive its
// exec, so children started at the same time never hold each other's pipes.
std::expected<std::array<int, 2>, std::string> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(failure("pipe2", errno));
  return ends;
}

}  // namespace

std::expected<PipedChild, std::string> start_piped_child(const PipedChildLaunch& launch) {
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  // Each end gets an owner at once, so a later failure return leaks none. Ours of the write ends
  // must not outlive this function: a reader sees the end of the stream only when every copy is
  // closed.
  Fd output_read((*output)[0]);
  Fd output_write((*output)[1]);
  auto error = make_pipe();
  if (!error) return std::unexpected(error.error());
  Fd error_read((*error)[0]);
  Fd error_write((*error)[1]);

  // Actions run in the order they are added, so a relative input path is resolved inside
  // launch.directory.
  FileActions actions;
  ::posix_spawn_file_actions_addchdir_np(actions.get(), launch.directory.c_str());
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO,
                                     launch.input.empty() ? "/dev/null" : launch.input.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), output_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), error_write.get(), STDERR_FILENO);
  const auto pid = spawn_child(launch.child, actions, nullptr);
  if (!pid) return std::unexpected(pid.error());
  return PipedChild{.pid = static_cast<std::uint32_t>(*pid),
                    .output = output_read.release(),
                    .error = error_read.release()};
}

std::size_t read_pipe(std::intptr_t pipe, std::span<char> buffer) {
  for (;;) {
    // An empty buffer also yields 0, which a caller cannot tell from the end of the stream.
    const ssize_t count = ::read(static_cast<int>(pipe), buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return 0;
  }
}

void close_pipe(std::intptr_t pipe) {
  if (pipe >= 0) ::close(static_cast<int>(pipe));
}

void await_child_end(const PipedChild& child) {
  // Errors other than EINTR, such as ECHILD for a child already reaped, end the wait too.
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its id cannot be reused before release_child.
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int release_child(PipedChild& child) { return reap_child(static_cast<pid_t>(child.pid)).value_or(-1); }

void kill_child(const PipedChild& child) { ::kill(static_cast<pid_t>(child.pid), SIGKILL); }

// An ended but unreleased child still accepts the signal, so true does not prove that it was
// running.
bool interrupt_child(const PipedChild& child) { return ::kill(static_cast<pid_t>(child.pid), SIGINT) == 0; }

}  // namespace vell::platform
