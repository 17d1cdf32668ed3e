#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "common/platform/console.hpp"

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

}  // namespace vell::platform
