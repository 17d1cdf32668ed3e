#include <windows.h>
// tlhelp32.h relies on the types that windows.h declares.
#include <tlhelp32.h>

#include <cwchar>

#include "common/platform/process_table.hpp"
#include "common/platform/win32_text.hpp"

namespace vell::platform {

namespace {

// Owns a Toolhelp snapshot handle.
class Snapshot {
 public:
  Snapshot() : handle_(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    if (valid()) ::CloseHandle(handle_);
  }
  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

static_assert(sizeof(PROCESSENTRY32W) == 568,
              "the Toolhelp entry layout differs from the one the system expects");

}  // namespace

std::optional<ProcessTable> process_table_snapshot() {
  Snapshot snapshot;
  if (!snapshot.valid()) return std::nullopt;
  ProcessTable table;
  PROCESSENTRY32W entry{};
  // The size field is an input of every call: the system checks it each time.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       entry.dwSize = sizeof entry, more = ::Process32NextW(snapshot.get(), &entry)) {
    const std::wstring_view name(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH));
    table.emplace(
        static_cast<std::uint32_t>(entry.th32ProcessID),
        ProcessInfo{static_cast<std::uint32_t>(entry.th32ParentProcessID), win32::narrow_lossy(name)});
  }
  return table;
}

}  // namespace vell::platform
