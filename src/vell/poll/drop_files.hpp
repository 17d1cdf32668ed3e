#pragma once
// Files that the agent's host drops in the start directory's ".claude"
// folder: "commune" is forwarded to the companion agent in every pass while
// it exists; "signoff" is forwarded and then ends the listener.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/directory_stamp.hpp"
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

// The drop files looked for in every pass. Nearly always neither is
// there; a pass then looks at the drop directory alone while it is the
// one the last look found with neither name in it, with the same stamp
// (see platform/directory_stamp.hpp), settled well before that look, and
// that look was less than a minute ago. Otherwise it looks at each name,
// as find_drop_files does; a missing drop directory holds neither.
class DropWatch {
 public:
  // How much older than a look the directory's times must be to count.
  static constexpr std::chrono::seconds kSettled{2};
  // Each name is looked at after this long anyway.
  static constexpr std::chrono::seconds kRecheck{60};

  [[nodiscard]] std::vector<DropFile> find(const std::filesystem::path& drop_dir, const DropPaths& paths);

 private:
  struct Empty {
    platform::DirectoryStamp stamp;
    std::chrono::system_clock::time_point wall;  // read just before the directory's look
    std::chrono::steady_clock::time_point steady;
  };
  [[nodiscard]] bool still_empty(const platform::DirectoryStampLook& look,
                                 std::chrono::steady_clock::time_point steady) const;
  std::optional<Empty> empty_;
};

// "{agent id}-psyche".
[[nodiscard]] std::string companion_id(const std::string& agent_id);

// Forwards an event for each drop file (`forwarded` tells whether there
// was one); a signoff stops the listener, and the process is to end with
// status 0.
[[nodiscard]] Next handle_drop_files(LoopState& state, bool& forwarded);

}  // namespace vell
