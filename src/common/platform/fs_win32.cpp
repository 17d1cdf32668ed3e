#include <windows.h>
#include <winternl.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/platform/fs.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/win32_handle.hpp"

namespace vell::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Handles are opened non-inheritable (no SECURITY_ATTRIBUTES), so a child
// process never holds one of our files open.
HANDLE open(const fs::path& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

std::int64_t unix_nanos(const FILETIME& time) {
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000;
  const auto ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return (ticks - kTicksFrom1601To1970) * 100;
}

bool transient(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool is_link(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The attributes of the file open as `handle`. GetFileInformationByHandle
// would tell them too, but it asks for the volume's serial number as well,
// which under Wine is a round trip through the mount manager service.
std::optional<DWORD> handle_attributes(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return std::nullopt;
  return basic.FileAttributes;
}

// The file's index on its volume, read without asking for the volume.
std::optional<std::uint64_t> file_index(HANDLE handle) {
  IO_STATUS_BLOCK status{};
  FILE_INTERNAL_INFORMATION internal{};
  if (::NtQueryInformationFile(handle, &status, &internal, sizeof internal, FileInternalInformation) != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
}

// The serial number of the volume of the file open as `handle`, asked of
// the volume once per directory and kept for the process: a stamp is taken
// of the same few files again and again (several before each alarm's line),
// and under Wine each such question costs a round trip through the mount
// manager service, many times the rest of the stamp. `directory` is the one
// the file is in, or the directory itself when the file is one: a file that
// is no link lies on its directory's volume. Links (a mounted folder is one)
// are asked each time.
std::optional<std::uint64_t> volume_serial(HANDLE handle, const fs::path& directory) {
  static std::mutex guard;
  static std::unordered_map<std::wstring, std::uint64_t> known;
  constexpr std::size_t kKept = 256;  // a bound for processes that look at many directories
  {
    const std::lock_guard lock(guard);
    if (const auto found = known.find(directory.native()); found != known.end()) return found->second;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  const std::lock_guard lock(guard);
  if (known.size() >= kKept) known.clear();
  known.emplace(directory.native(), info.dwVolumeSerialNumber);
  return info.dwVolumeSerialNumber;
}

// Opens (or creates) the file at `path` itself, never through a link: the
// directory it is in must not be a link, and a link found at `path` is
// opened as the link and then refused. Nothing is truncated here.
win32::OwnedHandle open_own_file(const fs::path& path, DWORD access) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(L".");
  if (is_link(::GetFileAttributesW(parent.c_str()))) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return win32::OwnedHandle(INVALID_HANDLE_VALUE);
  }
  win32::OwnedHandle file(
      open(path, access, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file.valid()) return file;
  const auto attributes = handle_attributes(file.get());
  if (!attributes || (*attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return win32::OwnedHandle(INVALID_HANDLE_VALUE);
  }
  return file;
}

}  // namespace

namespace {

// Fills in the volume and identity of the file open as `handle`, found at
// `path` with `attributes`; left zero when they cannot be read.
void identify(HANDLE handle, const fs::path& path, DWORD attributes, FileStamp& stamp) {
  const auto index = file_index(handle);
  if (!index) return;
  std::optional<std::uint64_t> volume;
  if (is_link(attributes)) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info)) volume = info.dwVolumeSerialNumber;
  } else {
    // Kept by the absolute name: a relative one names another directory
    // once the working directory changes.
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!error) volume = volume_serial(handle, directory ? absolute : absolute.parent_path());
  }
  if (!volume) return;
  stamp.volume = *volume;
  stamp.identity = *index;
}

FileStamp stamp_from(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  return FileStamp{
      .modified_ns = unix_nanos(data.ftLastWriteTime),
      .size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
  };
}

std::expected<std::string, std::string> read_through(HANDLE file) {
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) return std::unexpected(last_os_error_text());
    if (n == 0) return content;
    content.append(buffer, n);
  }
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  FileStamp stamp = stamp_from(data);
  // The identity needs a handle; one without access rights never stands in
  // the way of a writer's rename for long, and without it the stamp still holds.
  win32::OwnedHandle handle(open(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (handle.valid()) identify(handle.get(), path, data.dwFileAttributes, stamp);
  return stamp;
}

bool path_exists(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  win32::OwnedHandle file(open(path, GENERIC_READ, OPEN_EXISTING));
  if (!file.valid()) return std::unexpected(last_os_error_text());
  return read_through(file.get());
}

// The identity is read through the handle that reads the file: under Wine
// every open is three requests to the wineserver, and the pulse file is
// stamped and read under its lock in every firing.
std::expected<StampedContent, std::string> read_file_stamped(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  std::optional<FileStamp> stamp;
  if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) stamp = stamp_from(data);
  win32::OwnedHandle file(open(path, GENERIC_READ, OPEN_EXISTING));
  if (!file.valid()) return std::unexpected(last_os_error_text());
  // A link's stamp names the target that a handle of its own opens.
  if (stamp && is_link(data.dwFileAttributes)) {
    stamp = file_stamp(path);
  } else if (stamp) {
    identify(file.get(), path, data.dwFileAttributes, *stamp);
  }
  auto content = read_through(file.get());
  if (!content) return std::unexpected(std::move(content.error()));
  return StampedContent{.content = std::move(*content), .stamp = stamp};
}

namespace {

std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view bytes, bool sync) {
  win32::OwnedHandle file(open_own_file(path, GENERIC_WRITE));
  if (!file.valid()) return std::unexpected(last_os_error_text());
  if (!::SetEndOfFile(file.get())) return std::unexpected(last_os_error_text());
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr))
      return std::unexpected(last_os_error_text());
    bytes.remove_prefix(n);
  }
  if (sync) (void)::FlushFileBuffers(file.get());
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
  // The directories of the home are private already; the file takes their rights.
  win32::OwnedHandle file(open_own_file(path, GENERIC_READ));
  if (!file.valid()) return std::unexpected(last_os_error_text());
  return {};
}

DirectoryDoubt directory_doubt(const fs::path& path, bool follow_link) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return DirectoryDoubt::missing;
  if (is_link(attributes)) {
    if (!follow_link) return DirectoryDoubt::link;
    // What the link names: a handle opened through it.
    win32::OwnedHandle target(open(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    const auto found = target.valid() ? handle_attributes(target.get()) : std::nullopt;
    if (!found) return DirectoryDoubt::missing;
    attributes = *found;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DirectoryDoubt::not_a_directory;
  return DirectoryDoubt::none;
}

DirectoryUser directory_user() { return DirectoryUser{}; }

DirectoryDoubt directory_doubt(const fs::path& path, bool follow_link, DirectoryUser) {
  return directory_doubt(path, follow_link);
}

// Which directory was found is not told here: every look through a held
// directory goes along its path (held_directory_win32.cpp).
DirectoryLook look_at_directory(const fs::path& path, bool follow_link, DirectoryUser) {
  return DirectoryLook{.doubt = directory_doubt(path, follow_link), .identity = {}};
}

bool is_regular_file(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

namespace {

std::expected<void, std::string> move_replacing(const fs::path& from, const fs::path& to, DWORD flags) {
  // A reader holding the target open makes the rename fail for a moment;
  // wait it out as SQLite's Windows layer does for sharing violations.
  // About two seconds in all: first quick retries, then longer pauses.
  constexpr int kAttempts = 120;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | flags)) return {};
    const DWORD error = ::GetLastError();
    if (!transient(error) || attempt == kAttempts) return std::unexpected(os_error_text(error));
    ::Sleep(attempt <= 20 ? 1 : 20);
  }
}

}  // namespace

std::expected<void, std::string> replace_file(const fs::path& from, const fs::path& to) {
  return move_replacing(from, to, 0);
}

std::expected<void, std::string> replace_file_durably(const fs::path& from, const fs::path& to) {
  return move_replacing(from, to, MOVEFILE_WRITE_THROUGH);
}

void flush_file(const fs::path& path) {
  win32::OwnedHandle file(open(path, GENERIC_WRITE, OPEN_EXISTING));
  if (file.valid()) (void)::FlushFileBuffers(file.get());
}

bool remove_file(const fs::path& path) { return ::DeleteFileW(path.c_str()) != 0; }

std::expected<void, std::string> make_directories(const fs::path& path) {
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (part.empty() || partial == path.root_path() || part == path.root_name() ||
        part == path.root_directory() || part == L"." || part == L"..") {
      continue;
    }
    if (::CreateDirectoryW(partial.c_str(), nullptr)) continue;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) continue;
    return std::unexpected(os_error_text(error));
  }
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_os_error_text());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(os_error_text(ERROR_DIRECTORY));
  return {};
}

bool windows_file_names() { return true; }

bool open_files_pin_names() { return true; }

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& path) {
  HANDLE handle = open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
  OVERLAPPED whole{};
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    std::string text = last_os_error_text();
    ::CloseHandle(handle);
    return std::unexpected(std::move(text));
  }
  return FileLock(reinterpret_cast<std::intptr_t>(handle));
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(const fs::path& path) {
  HANDLE handle = open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
  OVERLAPPED whole{};
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole)) {
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(handle)));
  }
  const bool held = ::GetLastError() == ERROR_LOCK_VIOLATION;
  std::string text = last_os_error_text();
  ::CloseHandle(handle);
  if (held) return std::optional<FileLock>();
  return std::unexpected(std::move(text));
}

void FileLock::release() noexcept {
  if (handle_ == -1) return;
  auto handle = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole{};
  ::UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(handle);
  handle_ = -1;
}

}  // namespace vell::platform
