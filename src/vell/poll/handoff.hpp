#pragma once
// Handing the agent over to a newer installed listener executable: the
// running listener stops serving, runs the newer one as its child with the
// same agent, and ends with the child's status.

#include <filesystem>
#include <string>
#include <vector>

#include "common/process/spawn.hpp"
#include "vell/poll/next.hpp"

namespace vell {

struct LoopState;

// "poll", the agent id, "listen", then "--psyche" or "--live" when set.
[[nodiscard]] std::vector<std::string> handoff_arguments(const std::string& agent_id, bool psyche, bool live);

// The child's environment: this one without any spelling of
// QUV_TRAMPOLINE_GUARD and VELL_HANDOFF_CHILD, then both set to "1".
[[nodiscard]] Environment handoff_environment();

// Always asks for the end of the process: defers to a wrapper (status 2),
// bubbles up from a handoff child (status 42), or runs the respawn cycle and
// ends with its status.
[[nodiscard]] Next hand_off(LoopState& state, std::filesystem::path target);

}  // namespace vell
