#include "common/vellery/home.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "common/fatal.hpp"
#include "common/platform/env.hpp"
#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/vellery/layout.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

// A variable that is present, valid Unicode and not empty.
std::optional<std::string> non_empty_env(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Creates `path` when nothing exists there; an existing file counts as existing.
fs::path ensure_directory(fs::path path, std::string_view failure_message) {
  if (!platform::path_exists(path)) {
    if (auto created = platform::make_directories(path); !created) {
      stop_thread(failure_message, created.error());
    }
  }
  return path;
}

fs::path default_home() {
  if (auto local = non_empty_env("LOCALAPPDATA")) return path_from_utf8(*local) / "quv";
  if (auto profile = platform::get_env("USERPROFILE")) {
    return path_from_utf8(*profile) / "AppData" / "Local" / "quv";
  }
  if (auto data_home = platform::fallback_data_home()) return path_from_utf8(*data_home) / "quv";
  stop_thread("LOCALAPPDATA or USERPROFILE must be set on Windows", "environment variable not found");
}

}  // namespace

namespace {

// The home's path, and the message for a home that cannot be created.
std::pair<fs::path, std::string_view> home_path() {
  if (auto home = non_empty_env("QUV_HOME"))
    return {path_from_utf8(*home), "Failed to create QUV_HOME directory"};
  return {default_home(), "Failed to create quv home directory"};
}

}  // namespace

fs::path home_dir() {
  auto [home, failure] = home_path();
  return ensure_directory(std::move(home), failure);
}

fs::path vellery_dir() {
  // Asked for in every pass of the loop: an existing vellery directory
  // proves the home exists, so only a missing one costs a second look.
  auto [home, failure] = home_path();
  fs::path vellery = home / "vellery";
  if (platform::path_exists(vellery)) return vellery;
  (void)ensure_directory(std::move(home), failure);
  return ensure_directory(std::move(vellery), "Failed to create vellery directory");
}

fs::path pulses_dir() { return ensure_directory(home_dir() / "pulses", "Failed to create pulse directory"); }

fs::path agent_dir(std::string_view agent_id) { return agent_path(vellery_dir(), agent_id); }

std::string new_session_id() {
  const unsigned __int128 nanos = nanos_since_epoch(std::chrono::system_clock::now());
  return fmt::format("{}-{}", nanos, platform::current_pid());
}

std::string display_path_text(std::string text) {
  // Only where the backslash separates names; elsewhere it is an ordinary
  // character of a file name, and replacing it would name another file.
  if (fs::path::preferred_separator != '\\') return text;
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

std::string display_path(const fs::path& path) { return display_path_text(path_to_utf8(path)); }

}  // namespace vell
