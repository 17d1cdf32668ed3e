#include "vell/poll/drop_files.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/platform/fs.hpp"
#include "common/text/utf8.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/markers.hpp"
#include "vell/poll/loop_state.hpp"
#include "vell/poll/output.hpp"

namespace vell {

namespace fs = std::filesystem;

DropPaths drop_file_paths(const fs::path& drop_dir, const std::string& agent_id) {
  const auto path = [&](std::string_view kind) {
    return DropPath{kind, drop_dir / path_from_utf8(fmt::format("{}-{}.md", agent_id, kind))};
  };
  return {path("commune"), path("signoff")};
}

std::vector<DropFile> find_drop_files(const DropPaths& paths) {
  std::vector<DropFile> found;
  for (const auto& [kind, path] : paths) {
    if (!platform::path_exists(path)) continue;
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    found.push_back(DropFile{std::string(kind), display_path(error ? path : resolved)});
  }
  return found;
}

std::vector<DropFile> find_drop_files(const fs::path& drop_dir, const std::string& agent_id) {
  return find_drop_files(drop_file_paths(drop_dir, agent_id));
}

std::string companion_id(const std::string& agent_id) { return fmt::format("{}-psyche", agent_id); }

Next handle_drop_files(LoopState& state, bool& forwarded) {
  forwarded = false;
  if (!state.drop_dir) return Next::go_on();
  // The drop directory is fixed at start-up: the names are formed once.
  if (!state.drop_paths) state.drop_paths = drop_file_paths(*state.drop_dir, state.agent_id());
  for (const DropFile& drop : find_drop_files(*state.drop_paths)) {
    forwarded = true;
    deliver_message(companion_id(state.agent_id()), state.agent_id(),
                    file_drop_event(drop.kind, drop.display_path, state.agent_id()));
    if (drop.kind != "signoff") continue;
    print_info_line(kHeavyCross, fmt::format("STOP:{} (signoff dropped)", state.agent_id()));
    platform::remove_file(state.ready_file);
    stop_listening(state);
    clear_agent_markers(state.agent_directory);
    return Next::exit(0);
  }
  return Next::go_on();
}

}  // namespace vell
