#pragma once
// The process environment. Names and values are UTF-8; nothing is cached,
// every call reads the environment afresh.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell::platform {

// The value of a variable that is present and valid Unicode; nothing otherwise.
[[nodiscard]] std::optional<std::string> get_env(std::string_view name);

// True when get_env(name) would give `value`, which is nothing or a value
// that get_env gave (valid Unicode); where it can, without copying the
// variable's value. For callers that keep what they formed from a variable
// and must notice when it changes.
[[nodiscard]] bool env_equals(std::string_view name, const std::optional<std::string>& value);

// The variables that forming one value read, each with what it had then,
// for a caller that keeps the value and must form it again once one of
// them changes.
class EnvReads {
 public:
  [[nodiscard]] std::optional<std::string> get(std::string_view name);
  // A value that is there and not empty.
  [[nodiscard]] std::optional<std::string> non_empty(std::string_view name);
  // True while every variable read still has its value: forming the value
  // now would read the same.
  [[nodiscard]] bool unchanged() const;

 private:
  std::vector<std::pair<std::string_view, std::optional<std::string>>> read_;
};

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
