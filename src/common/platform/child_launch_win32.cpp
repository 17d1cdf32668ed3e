#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/platform/child_launch.hpp"
#include "common/platform/win32_child.hpp"
#include "common/platform/win32_handle.hpp"
#include "common/platform/win32_text.hpp"

namespace vell::platform {

namespace {

static_assert(sizeof(STARTUPINFOW) == 104 && sizeof(STARTUPINFOEXW) == 112 && sizeof(HANDLE) == 8);

// Our standard input, output and error, each marked inheritable; absent ones as null.
std::array<HANDLE, 3> standard_handles() {
  std::array<HANDLE, 3> handles{};
  const std::array<DWORD, 3> kinds{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const HANDLE handle = ::GetStdHandle(kinds[i]);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    (void)::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    handles[i] = handle;
  }
  return handles;
}

// The present handles in order. A handle that serves as two streams (output
// and error on one pipe) is listed once: the system refuses a handle list
// that names a handle twice.
std::vector<HANDLE> handle_list(const std::array<HANDLE, 3>& standard) {
  std::vector<HANDLE> list;
  for (const HANDLE handle : standard) {
    if (handle != nullptr && std::ranges::find(list, handle) == list.end()) list.push_back(handle);
  }
  return list;
}

// Creates the child with `standard` as its input, output and error; the
// attribute list lives only as long as this call.
std::expected<PROCESS_INFORMATION, std::string> create_child(const ChildLaunch& launch,
                                                             const std::array<HANDLE, 3>& standard) {
  std::vector<HANDLE> inherited = handle_list(standard);

  win32::InheritedHandles attributes;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  DWORD flags = 0;
  if (!inherited.empty()) {
    if (auto listed = attributes.initialise(std::move(inherited)); !listed)
      return std::unexpected(listed.error());
    startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    startup.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard[0];
  startup.StartupInfo.hStdOutput = standard[1];
  startup.StartupInfo.hStdError = standard[2];

  std::optional<std::wstring> block;
  if (launch.environment_block) {
    block.emplace(launch.environment_block->begin(), launch.environment_block->end());
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  PROCESS_INFORMATION info{};
  const auto create = [&](DWORD extra_flags) {
    // CreateProcessW may write into the command line, so each attempt gets a fresh copy.
    std::wstring command_line(launch.command_line.begin(), launch.command_line.end());
    return ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags | extra_flags,
                            block ? block->data() : nullptr, nullptr, &startup.StartupInfo, &info) != 0;
  };
  bool created = create(CREATE_BREAKAWAY_FROM_JOB);
  DWORD error = created ? ERROR_SUCCESS : ::GetLastError();
  // A job that does not permit breakaway refuses with access denied.
  if (!created && error == ERROR_ACCESS_DENIED) {
    created = create(0);
    error = created ? ERROR_SUCCESS : ::GetLastError();
  }
  if (!created) return std::unexpected(fmt::format("CreateProcessW failed (err={})", error));
  return info;
}

// Blocks until the child has ended; its exit code.
int wait_for_exit(const PROCESS_INFORMATION& info) {
  const win32::OwnedHandle process(info.hProcess);
  const win32::OwnedHandle thread(info.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) code = 0;
  if (code == STILL_ACTIVE) return -1;
  return static_cast<int>(code);
}

}  // namespace

std::expected<int, std::string> run_child(const ChildLaunch& launch) {
  const auto info = create_child(launch, standard_handles());
  if (!info) return std::unexpected(info.error());
  return wait_for_exit(*info);
}

std::expected<int, std::string> run_child_quietly(const ChildLaunch& launch) {
  SECURITY_ATTRIBUTES inheritable{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  const win32::OwnedHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                                     OPEN_EXISTING, 0, nullptr));
  if (!null_device.valid())
    return std::unexpected(fmt::format("CreateFileW NUL failed (err={})", ::GetLastError()));
  const auto info = create_child(launch, {null_device.get(), null_device.get(), null_device.get()});
  if (!info) return std::unexpected(info.error());
  return wait_for_exit(*info);
}

std::string replace_process(const ChildLaunch& launch) {
  const auto code = run_child(launch);
  if (!code) return code.error();
  ::ExitProcess(static_cast<UINT>(*code));
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    if (auto narrow = win32::narrow(text)) entries.push_back(std::move(*narrow));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::string_view installed_executable_name() { return "vell.exe"; }

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  // std::filesystem::canonical keeps the letter case it was given; the
  // final path of an open handle is what the directory entries say.
  const win32::OwnedHandle file(::CreateFileW(path.c_str(), 0,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length);  // the size needed, terminator included
  }
  constexpr std::wstring_view kUncPrefix = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLocalPrefix = L"\\\\?\\";
  if (buffer.starts_with(kUncPrefix))
    return std::filesystem::path(L"\\\\" + buffer.substr(kUncPrefix.size()));
  if (buffer.starts_with(kLocalPrefix)) return std::filesystem::path(buffer.substr(kLocalPrefix.size()));
  return std::filesystem::path(buffer);
}

}  // namespace vell::platform
