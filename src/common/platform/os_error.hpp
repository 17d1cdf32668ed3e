#pragma once
// The one place per platform where an operating-system error code becomes text.

#include <string>

namespace vell::platform {

// The system's message for the calling thread's last error (errno or GetLastError()).
[[nodiscard]] std::string last_os_error_text();

// The system's message for an explicit error code of the same kind.
[[nodiscard]] std::string os_error_text(unsigned long code);

}  // namespace vell::platform
