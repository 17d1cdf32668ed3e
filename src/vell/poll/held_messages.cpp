/*
 * Keeps messages that could not be spooled in a JSON file and moves them back into the spool
 * later. Writing goes through a sibling temporary file that replaces the real one, so a reader
 * finds the old list or the new one. Taking in reads the list, spools from the front and rewrites
 * or removes the file to match what is left.
 */
#include "vell/poll/held_messages.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/platform/fs.hpp"
#include "common/spool/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "vell/poll/output.hpp"

namespace vell {

namespace fs = std::filesystem;

std::expected<void, std::string> write_held_messages(const fs::path& path,
                                                     std::span<const ParsedMessage> messages) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& message : messages) list.push_back({{"from", message.reply_to}, {"body", message.body}});
  std::string text;
  try {
    // dump() throws on text that is not valid UTF-8; the caller then gets an error and the
    // existing file is untouched.
    text = list.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  fs::path temporary = path;
  temporary += ".tmp";
  if (auto written = platform::write_file(temporary, text); !written) {
    platform::remove_file(temporary);
    return written;
  }
  // Flushed before the rename, so that the final name does not come to stand for contents still
  // unwritten.
  platform::flush_file(temporary);
  if (auto replaced = platform::replace_file(temporary, path); !replaced) {
    platform::remove_file(temporary);
    return replaced;
  }
  platform::flush_file(path);
  return {};
}

std::vector<ParsedMessage> read_held_messages(const fs::path& path) {
  std::vector<ParsedMessage> messages;
  const auto text = platform::read_file(path);
  if (!text) return messages;
  try {
    // The whole text is parsed before the first item is read: a syntax error yields no messages,
    // while an item without a string "from" or "body" ends the list after those before it.
    for (const auto& item : nlohmann::json::parse(*text)) {
      messages.push_back(ParsedMessage{.reply_to = item.at("from").get<std::string>(),
                                       .body = item.at("body").get<std::string>()});
    }
  } catch (const nlohmann::json::exception&) {
    // A file cut short is not one this listener wrote (it renames a whole
    // file into place); what was read is kept.
  }
  return messages;
}

void take_in_held_messages(std::string_view agent_id, const fs::path& agent_directory) {
  const fs::path path = held_messages_path(agent_directory);
  if (!platform::path_exists(path)) return;
  const std::vector<ParsedMessage> held = read_held_messages(path);
  std::size_t stored = 0;
  // Stops at the first refusal, which keeps the order: with five held and the third refused,
  // stored is 2 and the last three stay in the file.
  while (stored < held.size() &&
         spool_message(agent_id, held[stored].reply_to, held[stored].body, vellery_dir())) {
    ++stored;
  }
  const std::span<const ParsedMessage> left(held.begin() + static_cast<std::ptrdiff_t>(stored), held.end());
  if (left.empty()) {
    platform::remove_file(path);
  } else if (stored > 0) {
    (void)write_held_messages(path, left);
  }
  if (stored > 0) {
    print_info_line(kCheckMark, fmt::format("RECOVERED:{} ({} held messages from {} are back in the spool)",
                                            agent_id, stored, path_to_utf8(path)));
  }
  if (!left.empty()) {
    print_error_line(fmt::format("SPOOL_REFUSED:{} ({} held messages stay in {})", agent_id, left.size(),
                                 path_to_utf8(path)));
  }
}

}  // namespace vell
