/*
 * Implements the process and pipe functions behind Child with the Win32 API, carrying handles as
 * intptr_t. spawn passes the child the write ends of two pipes and a NUL input, then closes its
 * own copies and returns the read ends with the process handle. Waiting, killing and reaping work
 * on that handle and ignore the pid; reap closes it, so it must come last.
 */
#include <windows.h>

#include "common/process/spawn.hpp"
#include "harness/child.hpp"

namespace vell::bench::detail {

namespace {

std::string failure(const char* what) {
  return std::string(what) + ": error " + std::to_string(::GetLastError());
}

// A pipe whose write end the child inherits.
bool make_pipe(HANDLE& read, HANDLE& write) {
  // Without security attributes both ends start out not inheritable; the next line opens up the
  // write end alone, and the read end stays with the parent.
  if (!::CreatePipe(&read, &write, nullptr, 0)) return false;
  return ::SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace

std::expected<Spawned, std::string> spawn(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments,
                                          const std::filesystem::path& directory) {
  // CreateProcessW may write into the line, so it gets a copy of its own.
  const std::u16string line = build_command_line(program, arguments);
  // wchar_t has 16 bits on Windows, so the UTF-16 units are copied one for one.
  std::wstring command_line(line.begin(), line.end());
  HANDLE output_read = nullptr, output_write = nullptr, error_read = nullptr, error_write = nullptr;
  if (!make_pipe(output_read, output_write) || !make_pipe(error_read, error_write)) {
    return std::unexpected(failure("CreatePipe"));
  }
  SECURITY_ATTRIBUTES inheritable{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input == INVALID_HANDLE_VALUE ? nullptr : input;
  startup.hStdOutput = output_write;
  startup.hStdError = error_write;
  PROCESS_INFORMATION info{};
  // Handle inheritance must be TRUE for the three standard handles to reach the child. The null
  // environment pointer gives it a copy of this process's environment.
  const BOOL created = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, nullptr,
                                        directory.c_str(), &startup, &info);
  // Built before the CloseHandle calls, which could replace the last error. The write ends are
  // then closed on success as well, since ReadFile reports the end of a pipe only when no write
  // handle remains.
  const std::string message = created ? std::string() : failure("CreateProcessW");
  ::CloseHandle(output_write);
  ::CloseHandle(error_write);
  if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
  if (!created) {
    ::CloseHandle(output_read);
    ::CloseHandle(error_read);
    return std::unexpected(message);
  }
  ::CloseHandle(info.hThread);
  return Spawned{.pid = info.dwProcessId,
                 .process = reinterpret_cast<std::intptr_t>(info.hProcess),
                 .output = reinterpret_cast<std::intptr_t>(output_read),
                 .error = reinterpret_cast<std::intptr_t>(error_read)};
}

std::size_t read_pipe(std::intptr_t pipe, char* buffer, std::size_t size) {
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(pipe), buffer, static_cast<DWORD>(size), &count, nullptr))
      return 0;
    // A write of zero bytes by the child makes ReadFile succeed with a count of 0. Returning that
    // would look like the end of the stream to read_loop, so it reads again.
    if (count > 0) return count;
  }
}

void close_pipe(std::intptr_t pipe) {
  if (pipe != -1) ::CloseHandle(reinterpret_cast<HANDLE>(pipe));
}

bool wait_end(std::uint32_t, std::intptr_t process, std::chrono::milliseconds timeout) {
  // A timeout of 0 tests the handle and returns at once.
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(process), static_cast<DWORD>(timeout.count())) ==
         WAIT_OBJECT_0;
}

void reap(std::uint32_t, std::intptr_t process) { ::CloseHandle(reinterpret_cast<HANDLE>(process)); }

// TerminateProcess only starts the termination, which is why ~Child still waits for the exit after
// the kill.
void kill(std::uint32_t, std::intptr_t process) { ::TerminateProcess(reinterpret_cast<HANDLE>(process), 1); }

}  // namespace vell::bench::detail
