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

// Creates `path` when nothing is there; stops the thread when what is
// there is not a directory of ours alone.
fs::path ensure_directory(fs::path path, std::string_view failure_message, bool follow_link = false) {
  if (platform::directory_doubt(path, follow_link) == platform::DirectoryDoubt::missing) {
    if (auto created = platform::make_directories(path); !created) {
      stop_thread(failure_message, created.error());
    }
  }
  if (auto refusal = directory_refusal(path, follow_link)) {
    stop_thread(fmt::format("Refusing to use {}", display_path(path)), *refusal);
  }
  return path;
}

fs::path default_home(platform::EnvReads& variables) {
  if (auto local = variables.non_empty("LOCALAPPDATA")) return path_from_utf8(*local) / "quv";
  if (auto profile = variables.get("USERPROFILE")) {
    return path_from_utf8(*profile) / "AppData" / "Local" / "quv";
  }
  // What fallback_data_home reads, where it reads anything.
  (void)variables.get("XDG_DATA_HOME");
  (void)variables.get("HOME");
  if (auto data_home = platform::fallback_data_home()) return path_from_utf8(*data_home) / "quv";
  stop_thread("LOCALAPPDATA or USERPROFILE must be set on Windows", "environment variable not found");
}

// The home's path, and the message for a home that cannot be created.
std::pair<fs::path, std::string_view> home_path(platform::EnvReads& variables) {
  if (auto home = variables.non_empty("QUV_HOME"))
    return {path_from_utf8(*home), "Failed to create QUV_HOME directory"};
  return {default_home(variables), "Failed to create quv home directory"};
}

// What vellery_dir() looks at each time: a home and vellery directory that
// are ours cost two looks (and one reading of the user), only a missing one
// more. Which vellery directory the looks found, when both were fit at
// once; nothing when one had to be created.
std::optional<platform::DirectoryIdentity> ensure_vellery(const fs::path& home, std::string_view failure,
                                                          const fs::path& vellery,
                                                          platform::DirectoryUser user) {
  if (platform::directory_doubt(home, true, user) == platform::DirectoryDoubt::none) {
    const platform::DirectoryLook look = platform::look_at_directory(vellery, false, user);
    if (look.doubt == platform::DirectoryDoubt::none) return look.identity;
  }
  (void)ensure_directory(home, failure, true);
  (void)ensure_directory(vellery, "Failed to create vellery directory");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> directory_refusal(const fs::path& path, bool follow_link) {
  switch (platform::directory_doubt(path, follow_link)) {
    // A file where a directory belongs holds nothing of ours: making
    // anything in it fails, with its own message.
    case platform::DirectoryDoubt::none:
    case platform::DirectoryDoubt::missing:
    case platform::DirectoryDoubt::not_a_directory: return std::nullopt;
    case platform::DirectoryDoubt::link: return "it is a link, not a directory of its own; remove it";
    case platform::DirectoryDoubt::other_owner:
      return "it belongs to another user; remove it, or set QUV_HOME to a directory of your own";
    case platform::DirectoryDoubt::writable_by_others:
      return fmt::format("other users can write to it; make it private with: chmod go-w '{}'",
                         display_path(path));
  }
  return std::nullopt;
}

// The home may be a link of ours to the directory it names; nothing under
// it is followed.
fs::path home_dir() {
  platform::EnvReads variables;
  auto [home, failure] = home_path(variables);
  return ensure_directory(std::move(home), failure, true);
}

fs::path vellery_dir() {
  platform::EnvReads variables;
  auto [home, failure] = home_path(variables);
  fs::path vellery = home / "vellery";
  (void)ensure_vellery(home, failure, vellery, platform::directory_user());
  return vellery;
}

const fs::path& HeldVelleryDir::get() {
  if (!formed_ || !formed_->variables.unchanged()) {
    formed_.reset();
    platform::EnvReads variables;
    auto [home, failure] = home_path(variables);
    fs::path vellery = home / "vellery";
    formed_ = Formed{std::move(variables), std::move(home), std::move(vellery), failure};
    ++formings_;
    held_.reset();
  }
  // The effective user is read at the first call and kept: a process has
  // another one only by asking for it, which vell never does, and every
  // call of one object is made by the same listener.
  if (!user_) user_ = platform::directory_user();
  const auto seen = ensure_vellery(formed_->home, formed_->failure, formed_->vellery, *user_);
  // Held on while the look finds the same directory there; opened again
  // on another one. The look of the path is made at every call either way.
  if (!seen) {
    held_.reset();
  } else if (!held_ || held_->identity() != *seen) {
    held_.reset();
    held_ = platform::HeldDirectory::open(formed_->vellery, *seen);
  }
  return formed_->vellery;
}

bool HeldVelleryDir::last_look_stands() const {
  return held_ && held_->pins_directory() && formed_ && formed_->variables.unchanged();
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
