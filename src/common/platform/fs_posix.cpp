#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/platform/fs.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/posix_fd.hpp"

namespace vell::platform {

namespace fs = std::filesystem;

namespace {

int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{
      .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      .size = static_cast<std::uint64_t>(info.st_size),
      .volume = static_cast<std::uint64_t>(info.st_dev),
      .identity = static_cast<std::uint64_t>(info.st_ino),
  };
}

bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  Fd fd(open_retrying(path, O_RDONLY));
  if (!fd.valid()) return std::unexpected(last_os_error_text());
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error_text());
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  Fd fd(open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!fd.valid()) return std::unexpected(last_os_error_text());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error_text());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error_text());
  return {};
}

void flush_file(const fs::path& path) {
  Fd fd(open_retrying(path, O_RDONLY));
  if (fd.valid()) (void)::fsync(fd.get());
}

bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

std::expected<void, std::string> make_directories(const fs::path& path) {
  // Create from the top down so that every directory made here gets 0700,
  // not the umask's default; directories that exist are left as they are.
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part.empty() || part == partial.root_path() || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    if (errno == ENOENT && platform::path_exists(partial)) continue;
    return std::unexpected(last_os_error_text());
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
  return {};
}

bool windows_file_names() { return false; }

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& path) {
  const int fd = open_retrying(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return std::unexpected(last_os_error_text());
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    std::string text = last_os_error_text();
    ::close(fd);
    return std::unexpected(std::move(text));
  }
  return FileLock(fd);
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(const fs::path& path) {
  const int fd = open_retrying(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return std::unexpected(last_os_error_text());
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<FileLock>(FileLock(fd));
  const bool held = errno == EWOULDBLOCK;
  std::string text = last_os_error_text();
  ::close(fd);
  if (held) return std::optional<FileLock>();
  return std::unexpected(std::move(text));
}

void FileLock::release() noexcept {
  if (handle_ < 0) return;
  // Closing the descriptor drops the lock.
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace vell::platform
