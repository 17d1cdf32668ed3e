/*
 * Signals between processes are kept here as small files in an agent's directory: setting one
 * writes the file, clearing removes it, and a check asks whether the path exists. The free
 * functions form the path on every call, while AgentMarkers keeps its formed paths for a loop that
 * asks again and again. Its looks first refresh the vellery directory, re-form the paths if that
 * directory was formed anew, and then test the marker. The cleanup functions at the end remove
 * left-over markers and waiting inbox files.
 */
#include "common/vellery/markers.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "common/platform/fs.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

// The checks in this file test existence only, so nothing reads the content back. The write result
// is dropped because a marker that cannot be written is simply not seen.
void write_empty(const fs::path& path) { (void)platform::write_file(path, ""); }

}  // namespace

bool is_idle_ready(std::string_view agent_id) {
  return platform::path_exists(idle_ready_path(agent_dir(agent_id)));
}

void set_idle_ready(std::string_view agent_id) { write_empty(idle_ready_path(agent_dir(agent_id))); }

void clear_idle_ready(std::string_view agent_id) {
  platform::remove_file(idle_ready_path(agent_dir(agent_id)));
}

void set_has_messages(std::string_view agent_id) { write_empty(has_messages_path(agent_dir(agent_id))); }

// Takes the vellery directory from the caller, unlike the idle-ready functions, which find the
// agent's directory from its id alone.
bool stop_requested(std::string_view agent_id, const fs::path& vellery) {
  return platform::path_exists(stop_marker_path(agent_path(vellery, agent_id)));
}

void clear_stop_request(std::string_view agent_id, const fs::path& vellery) {
  platform::remove_file(stop_marker_path(agent_path(vellery, agent_id)));
}

// The names are formed under an empty base path, which makes them relative to the vellery
// directory. They read agent_id_, not the parameter, which has already been moved from; agent_id_
// must therefore stay declared before them.
AgentMarkers::AgentMarkers(std::string agent_id)
    : agent_id_(std::move(agent_id)),
      idle_ready_name_(idle_ready_path(agent_path(fs::path(), agent_id_))),
      stop_name_(stop_marker_path(agent_path(fs::path(), agent_id_))) {}

void AgentMarkers::look() {
  // get() has to run before formings() is compared, since it is the call that looks at the
  // directory again. When the count is unchanged, the stored paths still fit and no path is built.
  const fs::path& vellery = vellery_.get();
  if (formed_at_ == vellery_.formings()) return;
  const fs::path agent = agent_path(vellery, agent_id_);
  idle_ready_ = idle_ready_path(agent);
  stop_ = stop_marker_path(agent);
  formed_at_ = vellery_.formings();
}

// Both arguments must name the same file: `name` is resolved from the held directory, `path` is
// the fallback when none is held.
bool AgentMarkers::found(const fs::path& name, const fs::path& path) const {
  if (const platform::HeldDirectory* vellery = vellery_.held()) return vellery->path_exists(name);
  return platform::path_exists(path);
}

bool AgentMarkers::idle_ready() {
  look();
  return found(idle_ready_name_, idle_ready_);
}

bool AgentMarkers::stop_requested() {
  look();
  return found(stop_name_, stop_);
}

bool AgentMarkers::stop_requested_after_last_look() {
  if (!vellery_.last_look_stands()) return stop_requested();
  // Relies on last_look_stands() being true only while a directory is held, since held() is
  // dereferenced at once.
  return vellery_.held()->path_exists(stop_name_);
}

void delete_inbox_messages(const fs::path& inbox) {
  // Only in the inbox itself, and only its files: never through a link.
  if (platform::directory_doubt(inbox) != platform::DirectoryDoubt::none) return;
  std::error_code error;
  fs::directory_iterator entries(inbox, error);
  if (error) return;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path& path = entries->path();
    // Both tests must pass, so a subdirectory whose name ends in the message extension stays, as
    // does a file with another extension.
    if (path.extension() == kInboxMessageExtension && platform::is_regular_file(path)) {
      platform::remove_file(path);
    }
  }
}

void clear_agent_markers(const fs::path& agent_directory) {
  // The stop marker is not in this list; clear_stop_request removes it separately, so a pending
  // stop request survives this cleanup.
  for (const fs::path& marker : {ready_path(agent_directory), poison_path(agent_directory),
                                 idle_ready_path(agent_directory), has_messages_path(agent_directory)}) {
    platform::remove_file(marker);
  }
  delete_inbox_messages(inbox_path(agent_directory));
}

void write_status_file(std::string_view agent_id, std::uint32_t pid, std::string_view mode) {
  (void)platform::write_file(status_path(agent_dir(agent_id)),
                             fmt::format("STATUS:{} pid={} mode={}", agent_id, pid, mode));
}

}  // namespace vell
