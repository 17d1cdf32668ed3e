#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/platform/child_launch.hpp"
#include "common/platform/posix_spawn.hpp"
#include "common/text/utf8.hpp"

namespace vell::platform {

namespace {

// Everything this codebase opens is close-on-exec, but a library or whoever
// started us may have left a descriptor without the flag; closing every
// descriptor from 3 up in the child makes "only 0, 1 and 2" hold regardless.
std::expected<void, std::string> inherit_standard_descriptors_only(FileActions& actions) {
  if (const int error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); error != 0) {
    return std::unexpected(failure("posix_spawn_file_actions_addclosefrom_np", error));
  }
  return {};
}

// The listener ignores SIGPIPE for itself (an ignored signal survives exec)
// and may block signals on some thread; the child starts as a fresh program.
std::expected<void, std::string> reset_signals(SpawnAttributes& attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int error = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (error == 0)
    error = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error != 0) return std::unexpected(failure("posix_spawnattr", error));
  return {};
}

// Starts the child with `actions`, and the closing of every descriptor from
// 3 up, applied in it; then reaps it.
std::expected<int, std::string> run_with(const ChildLaunch& launch, FileActions& actions) {
  if (auto closed = inherit_standard_descriptors_only(actions); !closed)
    return std::unexpected(closed.error());
  SpawnAttributes attributes;
  if (auto reset = reset_signals(attributes); !reset) return std::unexpected(reset.error());
  const auto child = spawn_child(launch, actions, &attributes);
  if (!child) return std::unexpected(child.error());
  return reap_child(*child);
}

}  // namespace

std::expected<int, std::string> run_child(const ChildLaunch& launch) {
  FileActions actions;
  return run_with(launch, actions);
}

std::expected<int, std::string> run_child_quietly(const ChildLaunch& launch) {
  FileActions actions;
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const int mode = stream == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    if (const int error = ::posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null", mode, 0);
        error != 0) {
      return std::unexpected(failure("posix_spawn_file_actions_addopen", error));
    }
  }
  return run_with(launch, actions);
}

std::string replace_process(const ChildLaunch& launch) {
  std::vector<std::string> argument_texts{launch.program.string()};
  argument_texts.insert(argument_texts.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv = pointers_to(argument_texts);
  // The program starts as a fresh one: SIGPIPE, which we ignore, would stay
  // ignored across exec.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  ::execv(launch.program.c_str(), argv.data());
  const int error = errno;
  std::signal(SIGPIPE, previous);
  return failure("execv", error);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (valid_utf8(*entry)) entries.emplace_back(*entry);
  }
  return entries;
}

std::string_view installed_executable_name() { return "vell"; }

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

}  // namespace vell::platform
