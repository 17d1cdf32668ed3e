/*
 * Turns stat results into values a caller can compare between looks. The directory look follows
 * links while the entry look does not, so a dangling link still counts as an entry.
 */
#include <sys/stat.h>

#include <cerrno>

#include "common/platform/directory_stamp.hpp"
#include "common/platform/posix_stat.hpp"

namespace vell::platform {

namespace fs = std::filesystem;

namespace {

std::int64_t nanoseconds_of(const struct timespec& time) {
  // Widened before multiplying, so a 32-bit time_t cannot overflow; 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

DirectoryStampLook stamp_directory(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Every name under a path that ends nowhere, or runs through a file,
    // fails to be found the same way.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return DirectoryStampLook{.found = missing ? DirectoryFound::missing : DirectoryFound::unknown,
                              .stamp = {}};
  }
  // A file at the path itself is unknown; a file as an earlier step fails with ENOTDIR above and
  // is missing.
  if (!S_ISDIR(info.st_mode)) return DirectoryStampLook{.found = DirectoryFound::unknown, .stamp = {}};
  return DirectoryStampLook{.found = DirectoryFound::stamped,
                            .stamp = DirectoryStamp{.identity = identity_of(info),
                                                    .modified_ns = nanoseconds_of(info.st_mtim),
                                                    .changed_ns = nanoseconds_of(info.st_ctim)}};
}

EntryFound look_at_entry(const fs::path& path) {
  struct stat info {};
  // Only ENOENT means no entry; ENOTDIR gives unknown here, unlike in stamp_directory.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? EntryFound::none : EntryFound::unknown;
  return S_ISLNK(info.st_mode) ? EntryFound::link : EntryFound::other;
}

}  // namespace vell::platform
