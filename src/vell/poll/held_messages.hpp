#pragma once
// Messages a listener took from its socket but could not store: their
// senders count them delivered, so none may end in memory only. A stopping
// listener writes what its spool still refuses to a file in the agent
// directory; the next start-up stores them and removes the file.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/transport/frame.hpp"

namespace vell {

// Replaces the file with the messages, synced; the error text when it could not.
[[nodiscard]] std::expected<void, std::string> write_held_messages(const std::filesystem::path& path,
                                                                   std::span<const ParsedMessage> messages);

// The messages of the file, in order; none for a missing or unreadable file.
[[nodiscard]] std::vector<ParsedMessage> read_held_messages(const std::filesystem::path& path);

// Start-up: stores the held messages of the agent in its spool, oldest
// first, and says so; what the spool still refuses stays in the file.
void take_in_held_messages(std::string_view agent_id, const std::filesystem::path& agent_directory);

}  // namespace vell
