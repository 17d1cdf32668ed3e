#pragma once
// What the Windows implementation files that start children share: the
// attribute list that names the handles a child inherits. Only those files
// include this header.

#include <windows.h>

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vell::platform::win32 {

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
