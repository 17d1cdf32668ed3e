#pragma once
// Agent ids become path components, so an id from outside is checked before
// any path is formed from it.

#include <string_view>

namespace vell {

// Which file-name rules apply: the running platform's, or Windows' rules
// everywhere (for tests of the Windows rules on any platform).
enum class FileNameRules { platform, windows, posix };

// True when the id is usable as one path component: valid UTF-8, not empty,
// not "." or "..", without a path separator, NUL or any other control
// character, and (Windows) without the reserved characters <>:"|?*, a
// trailing dot or blank, or a device name such as CON or COM1.
[[nodiscard]] bool valid_agent_id(std::string_view id, FileNameRules rules = FileNameRules::platform);

}  // namespace vell
