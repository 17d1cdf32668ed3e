#pragma once
// The names of the files in the vellery directory and in each agent's
// directory, one function per file, so that each name is spelled here and
// nowhere else in the code. Pure path arithmetic: nothing is read, tested
// or created.

#include <filesystem>
#include <string_view>

namespace vell {

// In the vellery directory.
[[nodiscard]] std::filesystem::path registry_path(const std::filesystem::path& vellery);
[[nodiscard]] std::filesystem::path agent_path(const std::filesystem::path& vellery,
                                               std::string_view agent_id);
// Held by the home's relay while it runs: one relay per home.
[[nodiscard]] std::filesystem::path relay_lock_path(const std::filesystem::path& vellery);
// What the home's relay last learnt of the other homes, and the file it is
// written to first and then renamed from.
[[nodiscard]] std::filesystem::path relay_view_path(const std::filesystem::path& vellery);
[[nodiscard]] std::filesystem::path relay_view_draft_path(const std::filesystem::path& vellery);

// In an agent's directory.
[[nodiscard]] std::filesystem::path spool_path(const std::filesystem::path& agent_directory);
[[nodiscard]] std::filesystem::path info_json_path(const std::filesystem::path& agent_directory);
// Held while a starting listener checks for another one and writes its record.
[[nodiscard]] std::filesystem::path record_lock_path(const std::filesystem::path& agent_directory);
[[nodiscard]] std::filesystem::path status_path(const std::filesystem::path& agent_directory);
[[nodiscard]] std::filesystem::path ready_path(const std::filesystem::path& agent_directory);
[[nodiscard]] std::filesystem::path poison_path(const std::filesystem::path& agent_directory);
[[nodiscard]] std::filesystem::path idle_ready_path(const std::filesystem::path& agent_directory);
[[nodiscard]] std::filesystem::path has_messages_path(const std::filesystem::path& agent_directory);
[[nodiscard]] std::filesystem::path stop_marker_path(const std::filesystem::path& agent_directory);
[[nodiscard]] std::filesystem::path inbox_path(const std::filesystem::path& agent_directory);

// The extension of the message files in the inbox.
inline constexpr std::string_view kInboxMessageExtension = ".msg";

// The write-ahead log that SQLite keeps beside a database file.
[[nodiscard]] std::filesystem::path write_ahead_log_path(const std::filesystem::path& database);
// The log's shared-memory index beside it.
[[nodiscard]] std::filesystem::path shared_memory_path(const std::filesystem::path& database);

}  // namespace vell
