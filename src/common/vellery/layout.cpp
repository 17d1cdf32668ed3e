/*
 * Joins fixed names onto a directory the caller passes in, so a result is absolute or relative
 * just as that directory is.
 */
#include "common/vellery/layout.hpp"

#include "common/text/utf8.hpp"

namespace vell {

namespace fs = std::filesystem;

fs::path registry_path(const fs::path& vellery) { return vellery / ".registry"; }

// Takes the id as UTF-8 and does not check it. Joining an absolute path replaces the left side, so
// an id such as "/x" would leave the vellery directory altogether; valid_agent_id has to have
// accepted the id before.
fs::path agent_path(const fs::path& vellery, std::string_view agent_id) {
  return vellery / path_from_utf8(agent_id);
}

// Dot names: never taken for an agent's directory.
fs::path relay_lock_path(const fs::path& vellery) { return vellery / ".relay.lock"; }
fs::path relay_view_path(const fs::path& vellery) { return vellery / ".relay.json"; }
// Kept in the same directory as the view, so the rename onto it stays within one file system.
fs::path relay_view_draft_path(const fs::path& vellery) { return vellery / ".relay.json.new"; }

fs::path spool_path(const fs::path& agent_directory) { return agent_directory / "spool.db"; }
fs::path info_json_path(const fs::path& agent_directory) { return agent_directory / "info.json"; }
fs::path record_lock_path(const fs::path& agent_directory) { return agent_directory / "info.json.lock"; }
fs::path status_path(const fs::path& agent_directory) { return agent_directory / "status"; }
fs::path ready_path(const fs::path& agent_directory) { return agent_directory / "ready"; }
fs::path poison_path(const fs::path& agent_directory) { return agent_directory / "poison"; }
fs::path idle_ready_path(const fs::path& agent_directory) { return agent_directory / ".idle-ready"; }
fs::path has_messages_path(const fs::path& agent_directory) { return agent_directory / ".has-messages"; }
fs::path stop_marker_path(const fs::path& agent_directory) { return agent_directory / ".stop"; }
fs::path inbox_path(const fs::path& agent_directory) { return agent_directory / "inbox"; }

// Appended with += because / would name a child of the database file: "spool.db" becomes
// "spool.db-wal", the name SQLite itself forms.
fs::path write_ahead_log_path(const fs::path& database) {
  fs::path log = database;
  log += "-wal";
  return log;
}

fs::path shared_memory_path(const fs::path& database) {
  fs::path index = database;
  index += "-shm";
  return index;
}

}  // namespace vell
