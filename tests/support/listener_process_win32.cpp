/*
 * Starts a child with CreateProcessW and wraps the handles used to read its pipes, wait for it,
 * end it and interrupt it. spawn_child prepares the command line and environment, then the pipes
 * and the input, and lets the child inherit just the ends meant for it. The process handle and the
 * two read ends pass to the caller as integers in a ChildHandles. await_child_end and kill_child
 * need that process handle until release_child closes it, while interrupt_child works through the
 * process id and the child's console.
 */
#include <windows.h>

#include <memory>

#include "common/platform/win32_text.hpp"
#include "common/process/spawn.hpp"
#include "support/listener_process.hpp"

namespace vell::testing::detail {

namespace {

// The error code is read first, since any later system call may replace it. FormatMessageW
// allocates the text itself and stores its address in `text`, hence the cast and the LocalFree;
// when it finds no message, the result holds the number alone.
std::string system_message(const char* what) {
  const DWORD code = ::GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = std::string(what) + ": error " + std::to_string(code);
  if (length > 0) message += " " + platform::win32::narrow_lossy(std::wstring_view(text, length));
  ::LocalFree(text);
  return message;
}

// Closes the handles it holds unless they are given away.
struct HandleGuard {
  std::vector<HANDLE> handles;
  ~HandleGuard() {
    for (HANDLE handle : handles) ::CloseHandle(handle);
  }
};

// The system's block is a run of null-terminated strings closed by an empty one. An entry `A=1`
// has size 3, so the step of 3 + 1 lands on the next entry, or on the null that ends the loop.
std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entries.push_back(platform::win32::narrow_lossy(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// Builds the wide block CreateProcessW takes: a null after each entry and one more to end the
// block, so `A=1` and `B=2` make 4 + 4 + 1 = 9 characters. A single entry that cannot be widened
// fails the whole start.
std::expected<std::wstring, std::string> environment_block(const std::vector<EnvSetting>& settings) {
  std::wstring block;
  for (const auto& entry : changed_environment(current_environment(), settings, true)) {
    const auto wide = platform::win32::widen(entry);
    if (!wide) return std::unexpected("environment entry is not UTF-8: " + entry);
    block += *wide;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A pipe whose write end only a child that lists it inherits.
std::expected<std::pair<HANDLE, HANDLE>, std::string> make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(system_message("CreatePipe"));
  if (!::SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    // Taken before the handles are closed, because CloseHandle may change the last error.
    const std::string message = system_message("SetHandleInformation");
    ::CloseHandle(read);
    ::CloseHandle(write);
    return std::unexpected(message);
  }
  return std::pair{read, write};
}

}  // namespace

std::expected<ChildHandles, std::string> spawn_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments,
                                                     const ChildOptions& options) {
  // CreateProcessW may write into the line, so it gets a copy of its own.
  const std::u16string line = build_command_line(program, arguments);
  std::wstring command_line(line.begin(), line.end());
  auto block = environment_block(options.environment);
  if (!block) return std::unexpected(block.error());

  HandleGuard child_ends;  // our copies of what the child inherits, closed once it runs
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  child_ends.handles.push_back(output->second);
  auto error = make_pipe();
  if (!error) {
    ::CloseHandle(output->first);
    // The first pipe's read end has no guard yet, so it is closed by hand here; `child_ends`
    // closes its write end.
    return std::unexpected(error.error());
  }
  child_ends.handles.push_back(error->second);
  SECURITY_ATTRIBUTES inheritable{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  HANDLE input = ::CreateFileW(options.input.empty() ? L"NUL" : options.input.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  // An input that cannot be opened does not fail the start: it stays out of the inherited handles,
  // and the child gets a null standard input.
  if (input != INVALID_HANDLE_VALUE) child_ends.handles.push_back(input);
  HandleGuard read_ends{{output->first, error->first}};

  // The first call has no list to fill and only reports the size needed, so its failure is
  // expected and not checked; the second call prepares the list in memory of that size.
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  auto list_memory = std::make_unique<std::byte[]>(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.get());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    return std::unexpected(system_message("InitializeProcThreadAttributeList"));
  }
  // Declared after `list_memory` and so destroyed before it: the list is deleted while its memory
  // still exists.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&::DeleteProcThreadAttributeList)>
      list_guard(list, &::DeleteProcThreadAttributeList);
  // With this list, the TRUE passed to CreateProcessW lets through these handles and no other
  // inheritable ones, so a child started at the same time does not hold this one's pipes open. The
  // attribute refers to the array without copying it, so `inherited` must live past
  // CreateProcessW.
  std::vector<HANDLE> inherited = child_ends.handles;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(system_message("UpdateProcThreadAttribute"));
  }

  STARTUPINFOEXW startup{};
  // The size of the extended structure, which together with EXTENDED_STARTUPINFO_PRESENT makes the
  // system read the attribute list.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input == INVALID_HANDLE_VALUE ? nullptr : input;
  startup.StartupInfo.hStdOutput = output->second;
  startup.StartupInfo.hStdError = error->second;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  // An interruptible child gets a console of its own (hidden), so that a
  // console interrupt can be aimed at it alone; any other child gets none.
  // The standard streams stay our pipes either way.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (options.interruptible) {
    flags |= CREATE_NEW_CONSOLE;
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  } else {
    flags |= DETACHED_PROCESS;
  }
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, block->data(),
                        options.directory.c_str(), &startup.StartupInfo, &info)) {
    return std::unexpected(system_message("CreateProcessW"));
  }
  ::CloseHandle(info.hThread);
  // Emptying the guard gives the read ends to the caller. `child_ends` still closes our write ends
  // on return, without which read_pipe would not see the pipe break when the child ends.
  read_ends.handles.clear();
  return ChildHandles{.pid = info.dwProcessId,
                      .process = reinterpret_cast<std::intptr_t>(info.hProcess),
                      .output = reinterpret_cast<std::intptr_t>(output->first),
                      .error = reinterpret_cast<std::intptr_t>(error->first)};
}

std::size_t read_pipe(std::intptr_t pipe, std::span<char> buffer) {
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(pipe), buffer.data(), static_cast<DWORD>(buffer.size()), &count,
                    nullptr)) {
      return 0;  // ERROR_BROKEN_PIPE once every write end is closed
    }
    // A zero-byte write at the other end makes ReadFile succeed with a count of 0. Returning that
    // would look like the end of the stream, so the loop reads again.
    if (count > 0) return count;
  }
}

void close_pipe(std::intptr_t pipe) {
  if (pipe != -1) ::CloseHandle(reinterpret_cast<HANDLE>(pipe));
}

void await_child_end(const ChildHandles& child) {
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(child.process), INFINITE);
}

// Call it once the child has ended: for a running one the system reports STILL_ACTIVE, 259, as the
// code. The handle is closed even when the code cannot be read, which gives -1.
int release_child(ChildHandles& child) {
  DWORD code = 0;
  const HANDLE process = reinterpret_cast<HANDLE>(child.process);
  const bool known = ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  child.process = -1;
  return known ? static_cast<int>(code) : -1;
}

// The 1 becomes the exit code, so release_child reports 1 for a child ended this way.
void kill_child(const ChildHandles& child) { ::TerminateProcess(reinterpret_cast<HANDLE>(child.process), 1); }

bool interrupt_child(const ChildHandles& child) {
  // A console event goes to every process attached to one console. We join
  // the child's own console just long enough to raise Ctrl-C there, and
  // ignore Ctrl-C ourselves from then on: the event reaches us too, on a
  // thread of its own and possibly after we have left.
  DWORD attached[1];
  // The call returns how many processes share our console even when the array is too small for
  // them, and 0 when we have none. It must come before FreeConsole, which is needed because a
  // process can be attached to only one console.
  const bool had_console = ::GetConsoleProcessList(attached, 1) > 0;
  ::FreeConsole();
  bool sent = false;
  if (::AttachConsole(child.pid)) {
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    // Group 0 means every process on the caller's console, which at this point is the child's.
    sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    ::FreeConsole();
  }
  if (had_console) ::AttachConsole(ATTACH_PARENT_PROCESS);
  return sent;
}

}  // namespace vell::testing::detail
