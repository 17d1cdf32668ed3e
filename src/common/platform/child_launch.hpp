#pragma once
// Starting a child program and waiting for it, and the other facts about the
// system that handing an agent over to an installed listener needs.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::platform {

// One child to start, in the forms both systems take: POSIX reads the lists,
// Windows the command line and the environment block (UTF-16, each already
// NUL-terminated as CreateProcessW wants them).
struct ChildLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;    // not including the program itself
  std::vector<std::string> environment;  // "name=value" entries; empty: inherit ours
  std::u16string command_line;
  std::optional<std::u16string> environment_block;  // nothing: inherit ours
};

// Starts the child so that it shares our standard input, output and error
// and inherits no other descriptor or handle, and blocks until it has ended.
// Its exit code; on POSIX 128 + N for a child ended by signal N, on Windows
// -1 for the code that means "still active". The error text names the
// failed call and the system's reason, never the command line.
[[nodiscard]] std::expected<int, std::string> run_child(const ChildLaunch& launch);
// As run_child, with the child's standard input, output and error on the
// null device instead of ours.
[[nodiscard]] std::expected<int, std::string> run_child_quietly(const ChildLaunch& launch);

// Runs the program in place of this process, with our environment, standard
// streams and process id (POSIX exec); Windows, which cannot replace a
// process, runs it as a child and ends with its exit code. Returns only when
// the program could not be started: why, naming the failed call.
[[nodiscard]] std::string replace_process(const ChildLaunch& launch);

// The process environment as "name=value" entries, in the order the system
// keeps them. Entries that are not valid Unicode are left out, as get_env
// treats such a variable as absent.
[[nodiscard]] std::vector<std::string> environment_entries();

// The file name of an installed listener executable: "vell.exe" on Windows,
// "vell" elsewhere.
[[nodiscard]] std::string_view installed_executable_name();

// The absolute path of an existing file as the file system names it, links
// resolved (on Windows in the letter case that the directory entries hold).
// Nothing when the file cannot be resolved.
[[nodiscard]] std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

}  // namespace vell::platform
