#pragma once
// A directory held open, for a caller that looks at the same few names
// under it in every pass of a loop: each name is then found from the
// directory itself instead of along the whole path to it, a walk through
// every directory above it that cost more than the rest of the look.
//
// The handle stays with the directory it was opened on wherever that
// directory goes. A caller that must see what the path names now looks at
// the path (look_at_directory) and uses the handle only while that look
// finds the directory the handle holds. Where the platform does not tell
// which directory a look found (Windows), nothing is held open and every
// name is looked up along the path, as without a held directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/platform/fs.hpp"

namespace vell::platform {

class HeldDirectory {
 public:
  // Opens the directory at `path`, not following a link at its last step;
  // nothing when that fails or when what it opened is not the directory
  // `seen` (the path was given to another one in between).
  [[nodiscard]] static std::optional<HeldDirectory> open(const std::filesystem::path& path,
                                                         DirectoryIdentity seen);

  HeldDirectory(HeldDirectory&& other) noexcept;
  HeldDirectory& operator=(HeldDirectory&& other) noexcept;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory();

  // The path it was opened at, and the directory it holds.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] DirectoryIdentity identity() const { return identity_; }
  // Whether names are found in the directory it was opened on, wherever
  // that directory went since, rather than along the path (Windows).
  [[nodiscard]] bool pins_directory() const { return handle_ >= 0; }

  // file_stamp and path_exists of `name`, a path relative to the directory
  // (links in it are followed, as those functions follow them).
  [[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& name) const;
  [[nodiscard]] bool path_exists(const std::filesystem::path& name) const;

 private:
  HeldDirectory(std::filesystem::path path, DirectoryIdentity identity, std::intptr_t handle)
      : path_(std::move(path)), identity_(identity), handle_(handle) {}
  void release() noexcept;
  std::filesystem::path path_;
  DirectoryIdentity identity_;
  std::intptr_t handle_;  // a file descriptor; -1 for none
};

}  // namespace vell::platform
