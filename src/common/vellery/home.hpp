#pragma once
// The home directory and every path under it. Nothing is cached: each call
// reads the environment and tests the file system afresh. The directory
// operations create what is missing and stop the calling thread (ThreadStop)
// when they cannot.

#include <filesystem>
#include <string>
#include <string_view>

namespace vell {

[[nodiscard]] std::filesystem::path home_dir();
[[nodiscard]] std::filesystem::path vellery_dir();
[[nodiscard]] std::filesystem::path pulses_dir();

// The agent's directory under vellery_dir(); not created. The files in it
// are named in common/vellery/layout.hpp.
[[nodiscard]] std::filesystem::path agent_dir(std::string_view agent_id);

// "{nanoseconds since 1970}-{pid}".
[[nodiscard]] std::string new_session_id();

// The text form of a path in records and events: forward slashes, no
// extended-length prefix, anything not expressible in Unicode as U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);
[[nodiscard]] std::string display_path_text(std::string text);

}  // namespace vell
