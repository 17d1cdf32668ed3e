#include <utility>

#include "common/platform/held_directory.hpp"

namespace vell::platform {

namespace fs = std::filesystem;

// Nothing is held open: a handle on a directory would keep others from
// renaming or deleting it, and a look cannot tell which directory it found
// to check the handle against. Every name is looked up along the path.
std::optional<HeldDirectory> HeldDirectory::open(const fs::path& path, DirectoryIdentity seen) {
  return HeldDirectory(path, seen, -1);
}

HeldDirectory::HeldDirectory(HeldDirectory&& other) noexcept
    : path_(std::move(other.path_)), identity_(other.identity_), handle_(std::exchange(other.handle_, -1)) {}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
  path_ = std::move(other.path_);
  identity_ = other.identity_;
  handle_ = std::exchange(other.handle_, -1);
  return *this;
}

HeldDirectory::~HeldDirectory() = default;

void HeldDirectory::release() noexcept { handle_ = -1; }

std::optional<FileStamp> HeldDirectory::file_stamp(const fs::path& name) const {
  return platform::file_stamp(path_ / name);
}

bool HeldDirectory::path_exists(const fs::path& name) const { return platform::path_exists(path_ / name); }

}  // namespace vell::platform
