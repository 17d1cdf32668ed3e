/*
 * Does file work with plain system calls and reports failures as error text. Writing and creating
 * open the file without following a link in the last two steps of the path, then check the open
 * descriptor, so the file checked is the file written; reading and stamping do follow links. For a
 * lasting replacement, a caller runs write_file_synced on a temporary name and then
 * replace_file_durably onto the real one. Locks rest on flock and live as long as the descriptor a
 * FileLock holds.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/platform/fs.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/posix_fd.hpp"
#include "common/platform/posix_stat.hpp"

namespace vell::platform {

namespace fs = std::filesystem;

namespace {

// Gives -1 with errno set on failure. O_CLOEXEC keeps the descriptor out of programs started by
// exec, where an inherited one could keep a lock held.
int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the last step of `path` from its directory: neither the directory
// nor the file is followed as a link, and a pipe does not block the open.
int open_in_directory(const fs::path& path, int flags, mode_t mode = 0) {
  // A bare name such as "a.txt" has no parent and is opened from the working directory.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // O_NOFOLLOW guards only the last step of a path, hence one open for the directory and one for
  // the name in it. Links further up are still followed.
  const Fd directory(open_retrying(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!directory.valid()) return -1;
  int fd;
  do {
    fd =
        ::openat(directory.get(), path.filename().c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A regular file with no other name: writing it changes nothing else.
bool only_name_of_a_regular_file(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link gets the stamp of its target and a dangling one gets none.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return stamp_of(info);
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
    // Only 0 marks the end; a short read does not. A file of 40000 bytes may come as 16384, 16384
    // and 7232, then 0.
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<StampedContent, std::string> read_file_stamped(const fs::path& path) {
  // The stamp must come first. If the file is replaced in between, new content carries the old
  // stamp and the next comparison sees a change; the other order would hide it. A failed stamp
  // does not fail the read.
  auto stamp = file_stamp(path);
  auto content = read_file(path);
  if (!content) return std::unexpected(std::move(content.error()));
  return StampedContent{.content = std::move(*content), .stamp = stamp};
}

namespace {

std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view bytes, bool sync) {
  // Truncated only once it is known to be a file of its own.
  Fd fd(open_in_directory(path, O_WRONLY | O_CREAT, 0600));
  if (!fd.valid()) return std::unexpected(last_os_error_text());
  // The refusal may come from the file's type or link count with no call having failed, so errno
  // is not used.
  if (!only_name_of_a_regular_file(fd.get())) return std::unexpected(os_error_text(EINVAL));
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(last_os_error_text());
  // write may take fewer bytes than asked, so the rest is offered again. A failure here leaves the
  // file cut short, its old content gone.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error_text());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (sync) (void)::fsync(fd.get());
  return {};
}

}  // namespace

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  return write_whole_file(path, bytes, false);
}

std::expected<void, std::string> write_file_synced(const fs::path& path, std::string_view bytes) {
  return write_whole_file(path, bytes, true);
}

std::expected<void, std::string> create_private_file(const fs::path& path) {
  // The mode applies only to a file created here; an existing one keeps its mode and content.
  Fd fd(open_in_directory(path, O_RDONLY | O_CREAT, 0600));
  if (!fd.valid()) return std::unexpected(last_os_error_text());
  if (!only_name_of_a_regular_file(fd.get())) return std::unexpected(os_error_text(EINVAL));
  return {};
}

DirectoryUser directory_user() { return DirectoryUser{static_cast<std::uint32_t>(::geteuid())}; }

DirectoryLook look_at_directory(const fs::path& path, bool follow_link, DirectoryUser user) {
  const auto doubt = [](DirectoryDoubt what) { return DirectoryLook{.doubt = what, .identity = {}}; };
  struct stat info {};
  // Any failure of lstat counts as missing, a parent that may not be searched included.
  if (::lstat(path.c_str(), &info) != 0) return doubt(DirectoryDoubt::missing);
  if (S_ISLNK(info.st_mode)) {
    if (!follow_link) return doubt(DirectoryDoubt::link);
    // Whoever owns the link chooses the directory.
    if (info.st_uid != user.id && info.st_uid != 0) return doubt(DirectoryDoubt::other_owner);
    // Overwrites info, so the checks below judge the target. Root may own the link, but the
    // directory must still belong to the user.
    if (::stat(path.c_str(), &info) != 0) return doubt(DirectoryDoubt::missing);
  }
  if (!S_ISDIR(info.st_mode)) return doubt(DirectoryDoubt::not_a_directory);
  if (info.st_uid != user.id) return doubt(DirectoryDoubt::other_owner);
  // Mode 0755 passes; 0775 has the group's write bit and is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return doubt(DirectoryDoubt::writable_by_others);
  return DirectoryLook{.doubt = DirectoryDoubt::none, .identity = identity_of(info)};
}

DirectoryDoubt directory_doubt(const fs::path& path, bool follow_link, DirectoryUser user) {
  return look_at_directory(path, follow_link, user).doubt;
}

DirectoryDoubt directory_doubt(const fs::path& path, bool follow_link) {
  return directory_doubt(path, follow_link, directory_user());
}

bool is_regular_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to) {
  // rename works only within one file system, so the temporary file belongs beside its target.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error_text());
  return {};
}

std::expected<void, std::string> replace_file_durably(const fs::path& from, const fs::path& to) {
  if (auto replaced = replace_file(from, to); !replaced) return replaced;
  const fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  // The rename has already happened, so failing to open the directory is not reported as a failed
  // replacement.
  Fd directory(open_retrying(parent, O_RDONLY | O_DIRECTORY));
  if (directory.valid()) (void)::fsync(directory.get());
  return {};
}

void flush_file(const fs::path& path) {
  Fd fd(open_retrying(path, O_RDONLY | O_NOFOLLOW));
  if (fd.valid()) (void)::fsync(fd.get());
}

bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

std::expected<void, std::string> make_directories(const fs::path& path) {
  // Create from the top down so that every directory made here gets 0700,
  // not the umask's default; directories that exist are left as they are.
  fs::path partial;
  // For "/a/b" partial grows as "/", "/a", "/a/b", and mkdir is tried on the last two. Skipped
  // parts, ".." among them, still go into partial.
  for (const auto& part : path) {
    partial /= part;
    if (part.empty() || part == partial.root_path() || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    if (errno == ENOENT && platform::path_exists(partial)) continue;
    return std::unexpected(last_os_error_text());
  }
  // mkdir says EEXIST for a file too, so success so far does not prove that the path is a
  // directory.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
  return {};
}

bool windows_file_names() { return false; }

bool open_files_pin_names() { return false; }

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& path) {
  // flock belongs to the open file, not the process: a fresh open for each lock is what makes two
  // FileLocks of one process exclude each other. Nothing is truncated.
  const int fd = open_retrying(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_os_error_text());
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The text is taken before close, which may change errno.
    std::string text = last_os_error_text();
    ::close(fd);
    return std::unexpected(std::move(text));
  }
  return FileLock(fd);
}

// Three outcomes: a lock, an empty optional when it is held elsewhere, or an error. acquire_within
// polls on the second and stops on the third.
std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(const fs::path& path) {
  const int fd = open_retrying(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_os_error_text());
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<FileLock>(FileLock(fd));
  // Read errno first; the calls below may change it.
  const bool held = errno == EWOULDBLOCK;
  std::string text = last_os_error_text();
  ::close(fd);
  if (held) return std::optional<FileLock>();
  return std::unexpected(std::move(text));
}

void FileLock::release() noexcept {
  // The handle is -1 after a move or an earlier release; closing again could hit a descriptor
  // since reused.
  if (handle_ < 0) return;
  // Closing the descriptor drops the lock.
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace vell::platform
