#pragma once
// Files that the agent's host drops in the start directory's ".claude"
// folder: "commune" is forwarded to the companion agent in every pass while
// it exists; "signoff" is forwarded and then ends the listener.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vell/poll/next.hpp"

namespace vell {

struct LoopState;

struct DropFile {
  std::string kind;          // "commune" or "signoff"
  std::string display_path;  // canonical absolute path, display form
  bool operator==(const DropFile&) const = default;
};

// Where one drop file of the agent would be.
struct DropPath {
  std::string_view kind;  // "commune" or "signoff"
  std::filesystem::path path;
};
using DropPaths = std::array<DropPath, 2>;

// The agent's drop files in `drop_dir`, "commune" first.
[[nodiscard]] DropPaths drop_file_paths(const std::filesystem::path& drop_dir, const std::string& agent_id);

// The drop files present for the agent, "commune" first.
[[nodiscard]] std::vector<DropFile> find_drop_files(const DropPaths& paths);
[[nodiscard]] std::vector<DropFile> find_drop_files(const std::filesystem::path& drop_dir,
                                                    const std::string& agent_id);

// "{agent id}-psyche".
[[nodiscard]] std::string companion_id(const std::string& agent_id);

// Forwards an event for each drop file (`forwarded` tells whether there
// was one); a signoff stops the listener, and the process is to end with
// status 0.
[[nodiscard]] Next handle_drop_files(LoopState& state, bool& forwarded);

}  // namespace vell
