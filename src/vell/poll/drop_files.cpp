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

std::vector<DropFile> find_drop_files(const fs::path& drop_dir, const std::string& agent_id) {
  std::vector<DropFile> found;
  for (const char* kind : {"commune", "signoff"}) {
    const fs::path path = drop_dir / path_from_utf8(fmt::format("{}-{}.md", agent_id, kind));
    if (!platform::path_exists(path)) continue;
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    found.push_back(DropFile{kind, display_path(error ? path : resolved)});
  }
  return found;
}

std::string companion_id(const std::string& agent_id) { return fmt::format("{}-psyche", agent_id); }

Next handle_drop_files(LoopState& state) {
  if (!state.drop_dir) return Next::go_on();
  for (const DropFile& drop : find_drop_files(*state.drop_dir, state.agent_id())) {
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
