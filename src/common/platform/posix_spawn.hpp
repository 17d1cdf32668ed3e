#pragma once
// Starting a child with posix_spawn and reaping it, shared by the POSIX
// implementation files that start children. Only those files include this
// header.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <expected>
#include <string>
#include <vector>

#include "common/platform/child_launch.hpp"
#include "common/platform/os_error.hpp"

extern char** environ;

namespace vell::platform {

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  [[nodiscard]] posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  [[nodiscard]] posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

[[nodiscard]] inline std::string failure(const char* call, int error) {
  return fmt::format("{} failed: {}", call, os_error_text(static_cast<unsigned long>(error)));
}

// Pointers to the texts, then a null one: an argv or envp.
[[nodiscard]] inline std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts launch.program with its arguments and environment (ours when that is
// empty), the file actions and the attributes (none when null) applied.
[[nodiscard]] inline std::expected<pid_t, std::string> spawn_child(const ChildLaunch& launch,
                                                                   FileActions& actions,
                                                                   SpawnAttributes* attributes) {
  std::vector<std::string> argument_texts{launch.program.string()};
  argument_texts.insert(argument_texts.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<std::string> environment_texts = launch.environment;
  std::vector<char*> argv = pointers_to(argument_texts);
  std::vector<char*> envp = pointers_to(environment_texts);

  pid_t child = 0;
  const int error =
      ::posix_spawn(&child, launch.program.c_str(), actions.get(), attributes ? attributes->get() : nullptr,
                    argv.data(), launch.environment.empty() ? environ : envp.data());
  if (error != 0) return std::unexpected(failure("posix_spawn", error));
  return child;
}

// Blocks until the child has ended and frees its id: its exit code, or 128 + N
// for a child ended by signal N.
[[nodiscard]] inline std::expected<int, std::string> reap_child(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(failure("waitpid", errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace vell::platform
