#pragma once
// The home directory and every path under it. Nothing is cached: each call
// reads the environment and tests the file system afresh. The directory
// operations create what is missing and stop the calling thread (ThreadStop)
// when they cannot.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/platform/env.hpp"
#include "common/platform/fs.hpp"
#include "common/platform/held_directory.hpp"

namespace vell {

// Each directory of the home must be the effective user's own, with no one
// else allowed to write in it, and not a link (the home itself may be the
// user's link to its directory): anyone else could otherwise place links
// in it that turn our writes onto other files, or read what it holds.
[[nodiscard]] std::filesystem::path home_dir();
[[nodiscard]] std::filesystem::path vellery_dir();

// vellery_dir() for a caller that asks for it in every pass of a loop. Each
// call does what vellery_dir() does: the environment is read again and the
// home and vellery directories are looked at, created when missing and
// refused as vellery_dir() refuses them. Only the paths are kept, and
// formed again when a variable they come from has changed; forming them
// anew each time was most of the cost of a call. The user the directories
// must belong to is the effective user as the first call read it.
class HeldVelleryDir {
 public:
  [[nodiscard]] const std::filesystem::path& get();
  // How many times the paths were formed: a change tells a caller that
  // keeps paths under the vellery directory to form them again.
  [[nodiscard]] std::uint64_t formings() const { return formings_; }
  // The vellery directory that the last get() found at its path, held open
  // so that names under it are found from it (platform::HeldDirectory);
  // nothing when that get() could not tell which directory it found (it
  // had to create one, say). It stands for what the path names only until
  // something may have changed that: a caller uses it right after get(),
  // within the same step of its work, never across a wait.
  [[nodiscard]] const platform::HeldDirectory* held() const { return held_ ? &*held_ : nullptr; }
  // Whether the last get()'s look can answer for a call that would follow
  // it within the same stretch of work, with no wait in between: that look
  // found home and vellery fit, the directory it checked is held open and
  // pinned (names are found in it, not along the path), and the variables
  // the paths came from still read as they did. A change made since then is
  // then seen as one made right after the call it spares, at the next look.
  [[nodiscard]] bool last_look_stands() const;

 private:
  struct Formed {
    platform::EnvReads variables;
    std::filesystem::path home;
    std::filesystem::path vellery;
    std::string_view failure;
  };
  std::optional<Formed> formed_;
  std::uint64_t formings_ = 0;
  std::optional<platform::DirectoryUser> user_;
  std::optional<platform::HeldDirectory> held_;
};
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
