/*
 * Starts a child with posix_spawn and wraps the calls that read its pipes, signal it, wait for it
 * and reap it. spawn_child keeps the two read ends and hands them over in a ChildHandles for
 * read_pipe to drain. await_child_end only observes the exit; release_child then reaps the zombie
 * and turns its status into one number. Signals go by process id, so kill_child and
 * interrupt_child must come before release_child, after which the system may give that id to
 * another process.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/listener_process.hpp"

extern char** environ;

namespace vell::testing::detail {

namespace {

std::string system_message(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// The pointers refer into `texts`, which must outlive them and stay unchanged while they are in
// use. posix_spawn finds the end of argv and envp by the closing null, so two texts give three
// pointers.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Both ends close-on-exec: only the dup2 copies in the child survive its
// exec, so children started at the same time never hold each other's pipes.
std::expected<std::array<int, 2>, std::string> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(system_message("pipe2", errno));
  return ends;
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::expected<ChildHandles, std::string> spawn_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments,
                                                     const ChildOptions& options) {
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  auto error = make_pipe();
  if (!error) {
    ::close((*output)[0]);
    ::close((*output)[1]);
    return std::unexpected(error.error());
  }

  // The child carries these out in the order they are added. The directory change comes first, so
  // a relative input path is looked up inside `options.directory`.
  FileActions actions;
  ::posix_spawn_file_actions_addchdir_np(actions.get(), options.directory.c_str());
  ::posix_spawn_file_actions_addopen(
      actions.get(), STDIN_FILENO, options.input.empty() ? "/dev/null" : options.input.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), (*output)[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), (*error)[1], STDERR_FILENO);

  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = changed_environment(current_environment(), options.environment, false);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno. Our write ends are closed on
  // success and failure alike: while one stayed open here, reading the pipe would never reach its
  // end.
  const int spawned = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  ::close((*output)[1]);
  ::close((*error)[1]);
  if (spawned != 0) {
    ::close((*output)[0]);
    ::close((*error)[0]);
    return std::unexpected(system_message("posix_spawn", spawned));
  }
  return ChildHandles{.pid = static_cast<std::uint32_t>(pid), .output = (*output)[0], .error = (*error)[0]};
}

// Gives 0 both at the end of the stream and on a read error, so a caller can stop on 0 alone. A
// read interrupted by a signal is simply started again.
std::size_t read_pipe(std::intptr_t pipe, std::span<char> buffer) {
  for (;;) {
    const ssize_t count = ::read(static_cast<int>(pipe), buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return 0;
  }
}

void close_pipe(std::intptr_t pipe) {
  if (pipe >= 0) ::close(static_cast<int>(pipe));
}

void await_child_end(const ChildHandles& child) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its id cannot be reused before release_child.
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// An exit with status 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137. A failed wait
// gives -1.
int release_child(ChildHandles& child) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(child.pid), &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void kill_child(const ChildHandles& child) { ::kill(static_cast<pid_t>(child.pid), SIGKILL); }

bool interrupt_child(const ChildHandles& child) { return ::kill(static_cast<pid_t>(child.pid), SIGINT) == 0; }

}  // namespace vell::testing::detail
