/*
 * Looks for an agent's two drop files in each pass and forwards an event to the companion agent
 * for each one found. handle_drop_files drives this: it forms the paths once, asks the DropWatch
 * kept in the loop state what is there, and ends the listener on a signoff. The watch remembers
 * the directory's stamp from a look that found neither name, and skips the lookups by name while
 * that memory holds. find_drop_files does the same search without any memory.
 */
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

// Agent "a1" gets "a1-commune.md" and "a1-signoff.md". The order matters: a signoff ends the pass,
// so a commune has to be forwarded before it.
DropPaths drop_file_paths(const fs::path& drop_dir, const std::string& agent_id) {
  const auto path = [&](std::string_view kind) {
    return DropPath{kind, drop_dir / path_from_utf8(fmt::format("{}-{}.md", agent_id, kind))};
  };
  return {path("commune"), path("signoff")};
}

namespace {

DropFile found_drop_file(std::string_view kind, const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  // The file may vanish before it is resolved; the path as formed is then shown instead.
  return DropFile{std::string(kind), display_path(error ? path : resolved)};
}

// File times can be coarse, so a change just after a look might leave the same stamp. For a look
// at 10 s, a time of 8 s counts as settled and one of 9 s does not.
bool settled(std::int64_t time_ns, std::chrono::system_clock::time_point wall) {
  const auto looked = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  return time_ns <= looked - std::chrono::nanoseconds(DropWatch::kSettled).count();
}

}  // namespace

std::vector<DropFile> find_drop_files(const DropPaths& paths) {
  std::vector<DropFile> found;
  for (const auto& [kind, path] : paths) {
    if (platform::path_exists(path)) found.push_back(found_drop_file(kind, path));
  }
  return found;
}

std::vector<DropFile> find_drop_files(const fs::path& drop_dir, const std::string& agent_id) {
  return find_drop_files(drop_file_paths(drop_dir, agent_id));
}

// The memory's age is measured on the steady clock, which a change of the system time does not
// move; the directory's times are compared with the wall clock.
bool DropWatch::still_empty(const platform::DirectoryStampLook& look,
                            std::chrono::steady_clock::time_point steady) const {
  return empty_ && look.found == platform::DirectoryFound::stamped && look.stamp == empty_->stamp &&
         steady - empty_->steady < kRecheck && settled(empty_->stamp.modified_ns, empty_->wall) &&
         settled(empty_->stamp.changed_ns, empty_->wall);
}

std::vector<DropFile> DropWatch::find(const fs::path& drop_dir, const DropPaths& paths) {
  const auto wall = std::chrono::system_clock::now();
  const auto steady = std::chrono::steady_clock::now();
  // Stamped before the names are looked at, so that a file dropped in between alters the next
  // pass's stamp instead of being hidden by this one.
  const platform::DirectoryStampLook look = platform::stamp_directory(drop_dir);
  if (look.found == platform::DirectoryFound::missing) {
    empty_.reset();
    return {};
  }
  if (still_empty(look, steady)) return {};
  empty_.reset();
  // Each name as path_exists finds it: an entry that is not a link is
  // there, a link is followed, and a failed look is made again along the
  // path as before.
  std::vector<DropFile> found;
  // Tells of entries, not of files found: a link whose target is missing also clears it, since the
  // target can appear without changing this directory's stamp.
  bool neither = true;
  for (const auto& [kind, path] : paths) {
    const platform::EntryFound entry = platform::look_at_entry(path);
    if (entry == platform::EntryFound::none) continue;
    neither = false;
    if (entry == platform::EntryFound::other || platform::path_exists(path))
      found.push_back(found_drop_file(kind, path));
  }
  // Without a stamp there is nothing to compare, so the next pass looks at the names again.
  if (neither && look.found == platform::DirectoryFound::stamped)
    empty_ = Empty{.stamp = look.stamp, .wall = wall, .steady = steady};
  return found;
}

std::string companion_id(const std::string& agent_id) { return fmt::format("{}-psyche", agent_id); }

Next handle_drop_files(LoopState& state, bool& forwarded) {
  forwarded = false;
  if (!state.drop_dir) return Next::go_on();
  // The drop directory is fixed at start-up: the names are formed once.
  if (!state.drop_paths) state.drop_paths = drop_file_paths(*state.drop_dir, state.agent_id());
  for (const DropFile& drop : state.drop_watch.find(*state.drop_dir, *state.drop_paths)) {
    // Set for a file that was found, whatever comes of its delivery.
    forwarded = true;
    deliver_message(companion_id(state.agent_id()), state.agent_id(),
                    file_drop_event(drop.kind, drop.display_path, state.agent_id()));
    // A commune leaves the listener running; only a signoff goes on to the shutdown below.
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
