#pragma once
// Ownership of a Windows HANDLE, shared by the Windows implementation files.
// Only those files include this header.

#include <windows.h>

#include <utility>

namespace vell::platform::win32 {

// Owns a HANDLE; a null or INVALID_HANDLE_VALUE one (a failed open) owns nothing.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    OwnedHandle old(std::exchange(handle_, other.release()));
    return *this;
  }
  ~OwnedHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  // Gives the handle away: the caller closes it.
  [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_;
};

}  // namespace vell::platform::win32
