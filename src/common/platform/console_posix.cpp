#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/platform/console.hpp"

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
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace vell::platform
