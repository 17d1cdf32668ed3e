#pragma once
// The home directory and every path under it. Nothing is cached: each call
// reads the environment and tests the file system afresh. The directory
// operations create what is missing and stop the calling thread (ThreadStop)
// when they cannot.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Each directory of the home must be the effective user's own, with no one
// else allowed to write in it, and not a link (the home itself may be the
// user's link to its directory): anyone else could otherwise place links
// in it that turn our writes onto other files, or read what it holds.
[[nodiscard]] std::filesystem::path home_dir();
[[nodiscard]] std::filesystem::path vellery_dir();
[[nodiscard]] std::filesystem::path pulses_dir();

// The agent's directory under vellery_dir(); not created. The files in it
// are named in common/vellery/layout.hpp.
[[nodiscard]] std::filesystem::path agent_dir(std::string_view agent_id);

// Why the directory at `path` must not hold our files, with the way to
// mend that; nothing when it is ours or missing.
[[nodiscard]] std::optional<std::string> directory_refusal(const std::filesystem::path& path,
                                                           bool follow_link = false);

// "{nanoseconds since 1970}-{pid}".
[[nodiscard]] std::string new_session_id();

// The text form of a path in records and events: forward slashes, no
// extended-length prefix, anything not expressible in Unicode as U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);
[[nodiscard]] std::string display_path_text(std::string text);

}  // namespace vell
