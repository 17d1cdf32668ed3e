#include "vell/poll/handoff.hpp"

#include <fmt/format.h>

#include "common/platform/env.hpp"
#include "common/platform/fs.hpp"
#include "common/process/plugins.hpp"
#include "common/process/spawn.hpp"
#include "common/text/utf8.hpp"
#include "vell/poll/loop_state.hpp"
#include "vell/poll/output.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

constexpr int kBubbleStatus = 42;

// Waits for children until one ends with a status other than "a newer
// executable appeared"; the process is to end with that status.
// Every round starts afresh: a child that bubbled may have left its ready
// file, and the next child must find none, or it prints no READY.
Next respawn_cycle(LoopState& state, fs::path target) {
  const std::string& agent_id = state.agent_id();
  const auto arguments = handoff_arguments(agent_id, state.options.psyche, state.options.live);
  for (;;) {
    print_info_line(kCheckMark, fmt::format("HANDOFF:{} target={}", agent_id, path_to_utf8(target)));
    stop_listening(state);
    state.spool.close();  // the child opens its own; this process only waits for it
    platform::remove_file(state.ready_file);
    const auto status = spawn_and_wait(target, arguments, handoff_environment());
    if (!status) {
      print_error_line(fmt::format("HANDOFF_FAILED:{} {}", agent_id, status.error()));
      return Next::exit(1);
    }
    if (*status != kBubbleStatus) return Next::exit(*status);
    auto next = find_handoff_target();
    if (!next) {
      print_error_line(fmt::format("HANDOFF_RESPAWN_RACE:{} handoff_available=None after bubble", agent_id));
      return Next::exit(kBubbleStatus);
    }
    target = std::move(*next);
    print_info_line(kCheckMark, fmt::format("HANDOFF_RESPAWN:{} next={}", agent_id, path_to_utf8(target)));
  }
}

}  // namespace

std::vector<std::string> handoff_arguments(const std::string& agent_id, bool psyche, bool live) {
  std::vector<std::string> arguments{"poll", agent_id, "listen"};
  if (psyche) {
    arguments.emplace_back("--psyche");
  } else if (live) {
    arguments.emplace_back("--live");
  }
  return arguments;
}

Environment handoff_environment() {
  auto environment = environment_without({"QUV_TRAMPOLINE_GUARD", "VELL_HANDOFF_CHILD"});
  environment.emplace_back("VELL_HANDOFF_CHILD", "1");
  environment.emplace_back("QUV_TRAMPOLINE_GUARD", "1");
  return environment;
}

Next hand_off(LoopState& state, fs::path target) {
  if (platform::get_env("VELL_UNDER_WRAPPER")) {
    print_plain_error(fmt::format("HANDOFF_DEFER:{}\n", state.agent_id()));
    return Next::exit(2);
  }
  if (platform::get_env("VELL_HANDOFF_CHILD")) {
    stop_listening(state);
    platform::remove_file(state.ready_file);
    print_plain_error(fmt::format("HANDOFF_BUBBLE:{}\n", state.agent_id()));
    return Next::exit(kBubbleStatus);
  }
  return respawn_cycle(state, std::move(target));
}

}  // namespace vell
