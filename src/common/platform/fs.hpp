#pragma once
// File-system services that the portable standard library does not give
// exactly: full-resolution file stamps, reads that never block a rename,
// atomic replacement, private directories and inter-process file locks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vell::platform {

// What the file system reports about one file: its identity (inode or file
// index on its volume), size and last-write time at full resolution. Every
// writer replaces a file by a rename, so a change of any field is a change.
struct FileStamp {
  std::int64_t modified_ns = 0;  // last write, nanoseconds since the Unix epoch
  std::uint64_t size = 0;
  std::uint64_t volume = 0;
  std::uint64_t identity = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`, or nothing when its metadata cannot be read.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// True when the metadata of whatever is at `path` can be read.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// The whole content of a file. Opened so that renames and deletions of the
// file by others are never blocked.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// A file's content and its stamp, the stamp taken first.
struct StampedContent {
  std::string content;
  std::optional<FileStamp> stamp;
};
// read_file with file_stamp before it; where a stamp costs a handle of its
// own (Windows), both come through one open of the file, the stamp then
// being that of the file read.
[[nodiscard]] std::expected<StampedContent, std::string> read_file_stamped(const std::filesystem::path& path);

// Creates or truncates the file and writes `bytes`; on POSIX a new file gets mode 0600.
// Writes only into a regular file that is not a link: the file is opened
// from its directory, which is not followed as a link either, and a link,
// a pipe, a device or (on POSIX) a second name of another file found at
// `path` fails the write untouched.
[[nodiscard]] std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                                          std::string_view bytes);
// The same, and the bytes asked to reach stable storage before it returns
// through the handle that wrote them. The flush is best effort, as
// flush_file's: its outcome is not reported.
[[nodiscard]] std::expected<void, std::string> write_file_synced(const std::filesystem::path& path,
                                                                 std::string_view bytes);

// Creates an empty file that only the effective user may read and write,
// unless a regular file is there already. Fails, touching nothing, on a
// link or anything else that is not a regular file.
[[nodiscard]] std::expected<void, std::string> create_private_file(const std::filesystem::path& path);

// What makes a directory unfit to hold our files.
enum class DirectoryDoubt {
  none,                // a directory of the effective user that no one else may write to
  missing,             // nothing is there
  link,                // a link (where links are not followed)
  not_a_directory,     // a file or anything else that is not a directory
  other_owner,         // another user owns the directory, or the link to it
  writable_by_others,  // its group or everyone else may write to it
};

// Looks at the directory at `path` itself. `follow_link`: a link of the
// effective user or of the administrator stands for the directory it names.
// On Windows only links (reparse points) are told; owners and rights are not.
[[nodiscard]] DirectoryDoubt directory_doubt(const std::filesystem::path& path, bool follow_link = false);

// The user whose directories are fit: the effective user (on Windows, where
// owners are not told, nobody in particular).
struct DirectoryUser {
  std::uint32_t id = 0;
};
[[nodiscard]] DirectoryUser directory_user();
// directory_doubt for `user`, read once by a caller that looks at several
// directories together.
[[nodiscard]] DirectoryDoubt directory_doubt(const std::filesystem::path& path, bool follow_link,
                                             DirectoryUser user);

// Which directory a look found: its volume and its index there (device and
// inode number), all zero where the platform does not tell (Windows).
struct DirectoryIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};
// directory_doubt for `user`, and which directory the look found when
// there is no doubt about it.
struct DirectoryLook {
  DirectoryDoubt doubt = DirectoryDoubt::missing;
  DirectoryIdentity identity;
};
[[nodiscard]] DirectoryLook look_at_directory(const std::filesystem::path& path, bool follow_link,
                                              DirectoryUser user);

// True when a regular file (not a link) is at `path`.
[[nodiscard]] bool is_regular_file(const std::filesystem::path& path);

// Renames `from` onto `to`, replacing `to` atomically. Retries briefly while
// another process holds `to` open (Windows refuses the rename meanwhile).
[[nodiscard]] std::expected<void, std::string> replace_file(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);
// The same, and the new name asked to reach stable storage before it
// returns: on POSIX the directory is synced after the rename (a sync of the
// file would not make its new name durable), on Windows the move is made
// write-through. The sync is best effort: its outcome is not reported.
[[nodiscard]] std::expected<void, std::string> replace_file_durably(const std::filesystem::path& from,
                                                                    const std::filesystem::path& to);

// Opens the file again and asks for its data to reach stable storage.
// Best effort: the outcome is not reported.
void flush_file(const std::filesystem::path& path);

// Deletes a file; false when that failed (a missing file included).
bool remove_file(const std::filesystem::path& path);

// Creates the directory and every missing parent. An existing directory,
// also one created concurrently by another process, is success. On POSIX
// the directories created here get mode 0700.
[[nodiscard]] std::expected<void, std::string> make_directories(const std::filesystem::path& path);

// True where a file held open by a process cannot be renamed or deleted by
// others (Windows); false where names and open files are independent.
[[nodiscard]] bool open_files_pin_names();

// True where file names follow the Windows rules (reserved characters and
// device names, no trailing dot or blank).
[[nodiscard]] bool windows_file_names();

// An exclusive advisory lock on a lock file, held across threads and
// processes until the object is destroyed. Two FileLock objects of one
// process exclude each other as two processes do.
class FileLock {
 public:
  // Creates the lock file when missing and blocks until the lock is held.
  [[nodiscard]] static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path);
  // The same, but gives up once `limit` has passed with the lock held
  // elsewhere (kHeldElsewhere), so that no holder can stall the caller.
  [[nodiscard]] static std::expected<FileLock, std::string> acquire_within(const std::filesystem::path& path,
                                                                           std::chrono::milliseconds limit);
  // Takes the lock only if nobody holds it; nothing when somebody does.
  [[nodiscard]] static std::expected<std::optional<FileLock>, std::string> try_acquire(
      const std::filesystem::path& path);
  static constexpr std::string_view kHeldElsewhere = "the lock is held by another process";

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;
  std::intptr_t handle_;  // file descriptor or HANDLE; -1 when released
};

}  // namespace vell::platform
