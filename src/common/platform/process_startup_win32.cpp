/*
 * Turns on escape-sequence handling for the consoles behind standard output and standard error,
 * and rebuilds the arguments from the wide command line, falling back to argv when that cannot be
 * split.
 */
#include <windows.h>

#include "common/platform/process_startup.hpp"
// after windows.h
#include <shellapi.h>

#include "common/platform/win32_text.hpp"

namespace vell::platform {

void prepare_process() {
  for (DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = ::GetStdHandle(stream);
    DWORD mode = 0;
    // GetConsoleMode fails for a stream redirected to a file or pipe, which is then left alone.
    if (handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
      ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::narrow_lossy(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace vell::platform
