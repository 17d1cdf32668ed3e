#pragma once
// Who and where this process is, as far as a relay between machines needs
// to know: whether a file can only have been written by this process's
// user (what a relay sends on must come from its own user alone, as a
// listener serves only its own user's peers), and a name for this machine
// and user.

#include <filesystem>
#include <string>

namespace vell::platform {

// True when the file is owned by the (effective) user and neither its
// group nor others may write it; false too when its metadata cannot be read.
[[nodiscard]] bool written_only_by_this_user(const std::filesystem::path& path);

// "<host name>-<user id>".
[[nodiscard]] std::string host_and_user_name();

}  // namespace vell::platform
