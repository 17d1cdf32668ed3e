/*
 * Turns errno values into text through std::system_category; errno is read before any other call
 * can change it.
 */
#include <cerrno>
#include <system_error>

#include "common/platform/os_error.hpp"

namespace vell::platform {

std::string os_error_text(unsigned long code) {
  return std::system_category().message(static_cast<int>(code));
}

std::string last_os_error_text() { return os_error_text(static_cast<unsigned long>(errno)); }

}  // namespace vell::platform
