/*
 * Signals state through files in an agent's directory: a marker is set by creating an empty file,
 * read by testing that it exists and cleared by removing it. Contents carry no meaning except in
 * the status file.
 */
#include "vell/poll/markers.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/platform/fs.hpp"
#include "common/text/utf8.hpp"
#include "common/vellery/home.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

// The write's result is dropped, so a marker that could not be created reads as not set.
void write_empty(const fs::path& path) { (void)platform::write_file(path, ""); }

}  // namespace

bool is_idle_ready(std::string_view agent_id) {
  return platform::path_exists(agent_dir(agent_id) / ".idle-ready");
}

void set_idle_ready(std::string_view agent_id) { write_empty(agent_dir(agent_id) / ".idle-ready"); }

void clear_idle_ready(std::string_view agent_id) {
  platform::remove_file(agent_dir(agent_id) / ".idle-ready");
}

void set_has_messages(std::string_view agent_id) { write_empty(agent_dir(agent_id) / ".has-messages"); }

// The caller supplies the parent directory here, and clear_stop_request must be given the same one
// to remove the marker seen.
bool stop_requested(std::string_view agent_id, const fs::path& vellery) {
  return platform::path_exists(vellery / path_from_utf8(agent_id) / ".stop");
}

void clear_stop_request(std::string_view agent_id, const fs::path& vellery) {
  platform::remove_file(vellery / path_from_utf8(agent_id) / ".stop");
}

// A missing or unreadable inbox counts as nothing to delete. Only the last extension is compared,
// so "a.msg" goes and "a.msg.tmp" stays.
void delete_inbox_messages(const fs::path& inbox) {
  std::error_code error;
  fs::directory_iterator entries(inbox, error);
  if (error) return;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path& path = entries->path();
    if (path.extension() == ".msg") platform::remove_file(path);
  }
}

// Leaves ".stop" and "status" in place, so a pending stop request outlives this.
void clear_agent_markers(const fs::path& agent_directory) {
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    platform::remove_file(agent_directory / name);
  }
  delete_inbox_messages(agent_directory / "inbox");
}

void write_status_file(std::string_view agent_id, std::uint32_t pid, std::string_view mode) {
  (void)platform::write_file(agent_dir(agent_id) / "status",
                             fmt::format("STATUS:{} pid={} mode={}", agent_id, pid, mode));
}

}  // namespace vell
