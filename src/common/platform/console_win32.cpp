#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "common/platform/console.hpp"
#include "common/platform/os_error.hpp"

namespace vell::platform {

namespace {

// A console takes UTF-16 whatever its code page; bytes that are not UTF-8
// become U+FFFD rather than losing the line.
bool write_console(HANDLE handle, std::string_view bytes) {
  constexpr std::size_t kPiece = 1 << 20;
  while (!bytes.empty()) {
    std::size_t length = std::min(bytes.size(), kPiece);
    // Never cut a piece inside a UTF-8 sequence.
    while (length < bytes.size() && length > 0 &&
           (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80) {
      --length;
    }
    if (length == 0) length = std::min(bytes.size(), kPiece);
    const int narrow_length = static_cast<int>(length);
    const int wide_length = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), narrow_length, nullptr, 0);
    if (wide_length <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), narrow_length, wide.data(), wide_length);
    const wchar_t* next = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteConsoleW(handle, next, left, &written, nullptr) || written == 0) return false;
      next += written;
      left -= written;
    }
    bytes.remove_prefix(length);
  }
  return true;
}

// Pipes and files get the bytes exactly; the C runtime would turn "\n"
// into "\r\n".
bool write_file(HANDLE handle, std::string_view bytes) {
  constexpr std::size_t kPiece = 1 << 30;
  while (!bytes.empty()) {
    const DWORD length = static_cast<DWORD>(std::min(bytes.size(), kPiece));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), length, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool write_stream(Stream stream, std::string_view bytes) {
  const std::lock_guard lock(detail::stream_mutex(stream));
  // Looked up at every call: the handle may be replaced while we run.
  const HANDLE handle = ::GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return write_console(handle, bytes);
  return write_file(handle, bytes);
}

// Pipes and files are read as bytes. A console would hand over its input
// code page's bytes, not UTF-8, so its text is read as UTF-16 and converted.
std::expected<std::string, std::string> read_standard_input() {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::string{};
  std::string bytes;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    wchar_t wide[4096];
    for (;;) {
      DWORD got = 0;
      if (!::ReadConsoleW(handle, wide, 4096, &got, nullptr)) return std::unexpected(last_os_error_text());
      if (got == 0) return bytes;
      // Ctrl-Z at the start of a line ends console input.
      std::wstring_view piece(wide, got);
      const bool end = piece.find(L'\x1a') != std::wstring_view::npos;
      piece = piece.substr(0, piece.find(L'\x1a'));
      const int length = ::WideCharToMultiByte(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()),
                                               nullptr, 0, nullptr, nullptr);
      if (length > 0) {
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(length));
        ::WideCharToMultiByte(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), bytes.data() + at,
                              length, nullptr, nullptr);
      }
      if (end) return bytes;
    }
  }
  char buffer[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      // The writer closing its end of a pipe is the end of the input.
      if (::GetLastError() == ERROR_BROKEN_PIPE) return bytes;
      return std::unexpected(last_os_error_text());
    }
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

namespace {
// The NUL device is a character device too, so only a handle that has a
// console mode counts as a terminal.
bool is_console(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}
}  // namespace

bool standard_input_is_terminal() { return is_console(STD_INPUT_HANDLE); }

}  // namespace vell::platform
