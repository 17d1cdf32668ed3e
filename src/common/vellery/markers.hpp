#pragma once
// The marker and status files in an agent's directory. Every operation
// computes the directory afresh, creates nothing but its own file, and
// ignores every failure.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vell {

[[nodiscard]] bool is_idle_ready(std::string_view agent_id);
void set_idle_ready(std::string_view agent_id);
void clear_idle_ready(std::string_view agent_id);
void set_has_messages(std::string_view agent_id);
[[nodiscard]] bool stop_requested(std::string_view agent_id, const std::filesystem::path& vellery);
void clear_stop_request(std::string_view agent_id, const std::filesystem::path& vellery);
void clear_agent_markers(const std::filesystem::path& agent_directory);
void write_status_file(std::string_view agent_id, std::uint32_t pid, std::string_view mode);

// Deletes every entry of `inbox` whose extension is exactly "msg".
void delete_inbox_messages(const std::filesystem::path& inbox);

}  // namespace vell
