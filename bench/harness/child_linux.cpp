/*
 * Implements the process and pipe functions behind Child with POSIX calls. spawn creates two
 * pipes, starts the program with their write ends as its output and error, and returns the read
 * ends with the pid. The child is identified by pid alone, so the process argument goes unused.
 * wait_end only observes the end, and the pid stays reserved until reap collects it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "harness/child.hpp"

extern char** environ;

namespace vell::bench::detail {

namespace {

std::string failure(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

std::expected<Spawned, std::string> spawn(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments,
                                          const std::filesystem::path& directory) {
  int output[2];
  int error[2];
  // Close-on-exec keeps these descriptors out of the spawned programs; the copies that dup2 makes
  // as descriptors 1 and 2 do not carry the flag.
  if (::pipe2(output, O_CLOEXEC) != 0) return std::unexpected(failure("pipe2", errno));
  if (::pipe2(error, O_CLOEXEC) != 0) {
    ::close(output[0]);
    ::close(output[1]);
    return std::unexpected(failure("pipe2", errno));
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);

  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of texts, so texts must stay unchanged until posix_spawn returns.
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  ::close(error[1]);
  // The parent has closed its write ends by now, on success too: with one left open, read_pipe
  // would never see the end of the stream. posix_spawn returns its error number instead of setting
  // errno.
  if (spawned != 0) {
    ::close(output[0]);
    ::close(error[0]);
    return std::unexpected(failure("posix_spawn", spawned));
  }
  return Spawned{
      .pid = static_cast<std::uint32_t>(pid), .process = -1, .output = output[0], .error = error[0]};
}

std::size_t read_pipe(std::intptr_t pipe, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(static_cast<int>(pipe), buffer, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return 0;
  }
}

void close_pipe(std::intptr_t pipe) {
  if (pipe >= 0) ::close(static_cast<int>(pipe));
}

bool wait_end(std::uint32_t pid, std::intptr_t, std::chrono::milliseconds timeout) {
  const auto deadline = Steady::now() + timeout;
  for (;;) {
    // Zeroed because with WNOHANG waitid also returns 0 while the child still runs, and si_pid
    // then tells the two cases apart.
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid != 0) return true;
    if (rc != 0 && errno != EINTR) return true;  // no such child: nothing to wait for
    // Checked after the probe, so a timeout of 0 still tests once. The sleep below means an end
    // may be noticed about 2 ms late.
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void reap(std::uint32_t pid, std::intptr_t) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
}

void kill(std::uint32_t pid, std::intptr_t) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

}  // namespace vell::bench::detail
