/*
 * Serves the environment from the C library; each name is copied into a std::string first, since
 * these calls need a terminating null that a string_view does not promise.
 */
#include <cstdlib>

#include "common/platform/env.hpp"
#include "common/text/utf8.hpp"

namespace vell::platform {

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool env_equals(std::string_view name, const std::optional<std::string>& value) {
  const char* current = std::getenv(std::string(name).c_str());
  // Invalid UTF-8 counts as absent, as in get_env, so going from unset to invalid is no change.
  if (!value) return current == nullptr || !valid_utf8(current);
  // Equal to a valid value, it is valid too.
  return current != nullptr && *value == current;
}

bool set_env(std::string_view name, std::string_view value) {
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unset_env(std::string_view name) { return ::unsetenv(std::string(name).c_str()) == 0; }

bool environment_names_ignore_case() { return false; }

std::optional<std::string> fallback_data_home() {
  // A relative value such as "data" is passed over and HOME is tried.
  if (auto xdg = get_env("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) return xdg;
  if (auto home = get_env("HOME"); home && !home->empty()) return *home + "/.local/share";
  return std::nullopt;
}

}  // namespace vell::platform
