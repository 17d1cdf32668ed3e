#pragma once
// What the Windows implementation files that start children share: owned
// handles and the attribute list that names the handles a child inherits.
// Only those files include this header.

#include <windows.h>

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vell::platform::win32 {

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    OwnedHandle old(std::exchange(handle_, other.release()));
    return *this;
  }
  [[nodiscard]] HANDLE get() const { return handle_; }
  // Gives the handle away: the caller closes it.
  [[nodiscard]] HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_;
};

// A one-attribute list that limits what a child inherits to `handles`, in a
// zero-filled buffer, deleted on every path once it has been initialised.
// The handles must outlive the list.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
  }

  [[nodiscard]] std::expected<void, std::string> initialise(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return std::unexpected("InitializeProcThreadAttributeList size probe failed");
    buffer_.assign(size, std::byte{0});
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size)) {
      return std::unexpected("InitializeProcThreadAttributeList init failed");
    }
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected("UpdateProcThreadAttribute failed");
    }
    return {};
  }

  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<std::byte> buffer_;
  bool initialised_ = false;
};

}  // namespace vell::platform::win32
