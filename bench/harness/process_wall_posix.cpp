/*
 * Times one child process from spawn to reaping, with its standard streams on /dev/null. Stream
 * actions and argument array are built before the clock starts, so their cost stays out of the
 * figure. A failed spawn or wait gives nothing.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "harness/process_wall.hpp"

extern char** environ;

namespace vell::bench {

std::optional<WallRun> run_wall(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of texts, so texts must be complete before they are taken
  // and must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const auto begun = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  const auto ended = std::chrono::steady_clock::now();
  // A child ended by a signal has no exit code and reports -1.
  return WallRun{std::chrono::duration<double>(ended - begun).count(),
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace vell::bench
