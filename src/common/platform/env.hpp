#pragma once
// The process environment. Names and values are UTF-8; nothing is cached,
// every call reads the environment afresh.

#include <optional>
#include <string>
#include <string_view>

namespace vell::platform {

// The value of a variable that is present and valid Unicode; nothing otherwise.
[[nodiscard]] std::optional<std::string> get_env(std::string_view name);

// True when get_env(name) would give `value`, which is nothing or a value
// that get_env gave (valid Unicode); where it can, without copying the
// variable's value. For callers that keep what they formed from a variable
// and must notice when it changes.
[[nodiscard]] bool env_equals(std::string_view name, const std::optional<std::string>& value);

// Sets (or with `unset_env` removes) a variable for the whole process.
// False when the system refuses.
[[nodiscard]] bool set_env(std::string_view name, std::string_view value);
[[nodiscard]] bool unset_env(std::string_view name);

// True where two variable names that differ only in ASCII letter case name
// one variable (Windows); false where they are two (POSIX).
[[nodiscard]] bool environment_names_ignore_case();

// Where per-user application data lives by the platform's own convention
// when neither LOCALAPPDATA nor USERPROFILE is usable: $XDG_DATA_HOME (an
// absolute path), else $HOME/.local/share, on POSIX; nothing on Windows,
// where those two variables are the convention.
[[nodiscard]] std::optional<std::string> fallback_data_home();

}  // namespace vell::platform
