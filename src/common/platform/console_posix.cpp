/*
 * Moves whole byte strings through the standard descriptors with raw read and write calls, looping
 * over short transfers and retrying those a signal interrupts.
 */
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/platform/console.hpp"
#include "common/platform/os_error.hpp"

namespace vell::platform {

bool write_stream(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO;
  const std::lock_guard lock(detail::stream_mutex(stream));
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: with 10 bytes offered and 4 taken, the next pass offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::expected<std::string, std::string> read_standard_input() {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    // Zero means end of input, so empty input yields an empty string, not an error.
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

bool standard_input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace vell::platform
