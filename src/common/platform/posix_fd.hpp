#pragma once
// Ownership of a file descriptor, shared by the POSIX implementation files.
// Only those files include this header.

#include <unistd.h>

#include <utility>

namespace vell::platform {

// Owns a file descriptor; a negative one (a failed open) owns nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives the descriptor away: the caller closes it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace vell::platform
