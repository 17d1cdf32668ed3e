#include <fmt/format.h>
#include <windows.h>

#include <optional>
#include <utility>

#include "common/platform/os_error.hpp"
#include "common/platform/piped_child.hpp"
#include "common/platform/win32_child.hpp"
#include "common/platform/win32_handle.hpp"

namespace vell::platform {

namespace {

std::string failure(const char* call) { return fmt::format("{} failed: {}", call, last_os_error_text()); }

struct Pipe {
  win32::OwnedHandle read;
  win32::OwnedHandle write;
};

// A pipe whose write end only a child that lists it inherits.
std::expected<void, std::string> make_pipe(Pipe& pipe) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(failure("CreatePipe"));
  pipe.read = win32::OwnedHandle(read);
  pipe.write = win32::OwnedHandle(write);
  if (!::SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected(failure("SetHandleInformation"));
  }
  return {};
}

}  // namespace

std::expected<PipedChild, std::string> start_piped_child(const PipedChildLaunch& launch) {
  // CreateProcessW may write into the line, so it gets a copy of its own.
  std::wstring command_line(launch.child.command_line.begin(), launch.child.command_line.end());
  std::optional<std::wstring> block;
  if (launch.child.environment_block) {
    block.emplace(launch.child.environment_block->begin(), launch.child.environment_block->end());
  }

  // Our copies of what the child inherits are closed once it runs.
  Pipe output;
  if (auto made = make_pipe(output); !made) return std::unexpected(made.error());
  Pipe error;
  if (auto made = make_pipe(error); !made) return std::unexpected(made.error());
  SECURITY_ATTRIBUTES inheritable{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  const win32::OwnedHandle input(::CreateFileW(launch.input.empty() ? L"NUL" : launch.input.c_str(),
                                               GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                               OPEN_EXISTING, 0, nullptr));
  const bool has_input = input.valid();
  std::vector<HANDLE> inherited{output.write.get(), error.write.get()};
  if (has_input) inherited.push_back(input.get());
  win32::InheritedHandles attributes;
  if (auto listed = attributes.initialise(std::move(inherited)); !listed)
    return std::unexpected(listed.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = has_input ? input.get() : nullptr;
  startup.StartupInfo.hStdOutput = output.write.get();
  startup.StartupInfo.hStdError = error.write.get();
  startup.lpAttributeList = attributes.get();
  PROCESS_INFORMATION info{};
  // A child with a console of its own (hidden) can be sent a console
  // interrupt alone; any other child gets none. The standard streams stay our
  // pipes either way.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | (block ? CREATE_UNICODE_ENVIRONMENT : 0);
  if (launch.own_console) {
    flags |= CREATE_NEW_CONSOLE;
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  } else {
    flags |= DETACHED_PROCESS;
  }
  // Under a heavy load of process creations Wine now and then refuses one
  // with ERROR_INTERNAL_ERROR; a short pause and another try is all a caller
  // can do about it. Each try gets a fresh copy of the line.
  for (int attempt = 1;; ++attempt) {
    std::wstring line = command_line;
    if (::CreateProcessW(launch.child.program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                         block ? block->data() : nullptr, launch.directory.c_str(), &startup.StartupInfo,
                         &info)) {
      break;
    }
    if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == 5)
      return std::unexpected(failure("CreateProcessW"));
    ::Sleep(20 * attempt);
  }
  ::CloseHandle(info.hThread);
  return PipedChild{.pid = info.dwProcessId,
                    .process = reinterpret_cast<std::intptr_t>(info.hProcess),
                    .output = reinterpret_cast<std::intptr_t>(output.read.release()),
                    .error = reinterpret_cast<std::intptr_t>(error.read.release())};
}

std::size_t read_pipe(std::intptr_t pipe, std::span<char> buffer) {
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(pipe), buffer.data(), static_cast<DWORD>(buffer.size()), &count,
                    nullptr)) {
      return 0;  // ERROR_BROKEN_PIPE once every write end is closed
    }
    if (count > 0) return count;
  }
}

void close_pipe(std::intptr_t pipe) {
  if (pipe != -1) ::CloseHandle(reinterpret_cast<HANDLE>(pipe));
}

void await_child_end(const PipedChild& child) {
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(child.process), INFINITE);
}

int release_child(PipedChild& child) {
  DWORD code = 0;
  const HANDLE process = reinterpret_cast<HANDLE>(child.process);
  const bool known = ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  child.process = -1;
  return known ? static_cast<int>(code) : -1;
}

void kill_child(const PipedChild& child) { ::TerminateProcess(reinterpret_cast<HANDLE>(child.process), 1); }

bool interrupt_child(const PipedChild& child) {
  // A console event goes to every process attached to one console. We join
  // the child's own console just long enough to raise Ctrl-C there, and
  // ignore Ctrl-C ourselves from then on: the event reaches us too, on a
  // thread of its own and possibly after we have left.
  DWORD attached[1];
  const bool had_console = ::GetConsoleProcessList(attached, 1) > 0;
  ::FreeConsole();
  bool sent = false;
  if (::AttachConsole(child.pid)) {
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    ::FreeConsole();
  }
  if (had_console) ::AttachConsole(ATTACH_PARENT_PROCESS);
  return sent;
}

}  // namespace vell::platform
