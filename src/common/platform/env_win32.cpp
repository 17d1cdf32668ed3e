/*
 * Serves the environment from the Win32 calls, converting UTF-8 to UTF-16 on the way in and back
 * on the way out; a name that cannot be converted reads as absent and cannot be set or removed.
 */
#include <windows.h>

#include "common/platform/env.hpp"
#include "common/platform/win32_text.hpp"

namespace vell::platform {

std::optional<std::string> get_env(std::string_view name) {
  const auto wide_name = win32::widen(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    // Zero means unset or empty; the last error, cleared before the call, tells which.
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return win32::narrow(value);
    }
    // Too small a buffer: length now counts the terminator. A value of 100 characters gives 101
    // here, then 100 on the next pass. Looping covers a value that grows in between.
    value.resize(length);
  }
}

bool env_equals(std::string_view name, const std::optional<std::string>& value) {
  return get_env(name) == value;
}

bool set_env(std::string_view name, std::string_view value) {
  const auto wide_name = win32::widen(name);
  const auto wide_value = win32::widen(value);
  if (!wide_name || !wide_value) return false;
  // The C runtime keeps its own copy of the environment; keep both in step
  // so that getenv() callers (the time-zone code of the runtime, tests) agree.
  if (::_wputenv_s(wide_name->c_str(), wide_value->c_str()) != 0) return false;
  // Must come second: _wputenv_s removes a variable given an empty value, and this call puts it
  // back as empty.
  return ::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str()) != 0;
}

bool unset_env(std::string_view name) {
  const auto wide_name = win32::widen(name);
  if (!wide_name) return false;
  (void)::_wputenv_s(wide_name->c_str(), L"");
  return ::SetEnvironmentVariableW(wide_name->c_str(), nullptr) != 0 ||
         ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

bool environment_names_ignore_case() { return true; }

std::optional<std::string> fallback_data_home() { return std::nullopt; }

}  // namespace vell::platform
