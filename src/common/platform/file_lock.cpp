// The portable half of FileLock; acquire() and release() are per platform.

#include <thread>
#include <utility>

#include "common/platform/fs.hpp"

namespace vell::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

std::expected<FileLock, std::string> FileLock::acquire_within(const std::filesystem::path& path,
                                                              std::chrono::milliseconds limit) {
  // Polling keeps this portable; the lock is held for moments only, so a
  // short pause between tries costs little.
  constexpr std::chrono::milliseconds kPause{5};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto taken = try_acquire(path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::move(**taken);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(kHeldElsewhere));
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace vell::platform
