/*
 * Looks names up with fstatat against a directory descriptor, so they are still found after the
 * directory is renamed. The descriptor is checked once, at opening, against the identity the
 * caller saw. A move hands it on and leaves -1 behind, so it is closed once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/platform/held_directory.hpp"
#include "common/platform/posix_fd.hpp"
#include "common/platform/posix_stat.hpp"

namespace vell::platform {

namespace fs = std::filesystem;

std::optional<HeldDirectory> HeldDirectory::open(const fs::path& path, DirectoryIdentity seen) {
  // A handle for finding names only: it needs no right to read the
  // directory, and no lock is ever taken through it.
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  Fd held(fd);
  struct stat info {};
  // Identity is read from the descriptor itself, so a path renamed after the open cannot affect
  // the comparison.
  if (!held.valid() || ::fstat(held.get(), &info) != 0 || identity_of(info) != seen) return std::nullopt;
  return HeldDirectory(path, seen, held.release());
}

HeldDirectory::HeldDirectory(HeldDirectory&& other) noexcept
    : path_(std::move(other.path_)), identity_(other.identity_), handle_(std::exchange(other.handle_, -1)) {}

HeldDirectory& HeldDirectory::operator=(HeldDirectory&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and leave the object with -1.
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    identity_ = other.identity_;
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

HeldDirectory::~HeldDirectory() { release(); }

void HeldDirectory::release() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

std::optional<FileStamp> HeldDirectory::file_stamp(const fs::path& name) const {
  struct stat info {};
  // Flags 0 follow a link at the last step. After a move the handle is -1, so a relative name
  // fails and gives nothing.
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &info, 0) != 0) return std::nullopt;
  return stamp_of(info);
}

bool HeldDirectory::path_exists(const fs::path& name) const {
  struct stat info {};
  return ::fstatat(static_cast<int>(handle_), name.c_str(), &info, 0) == 0;
}

}  // namespace vell::platform
