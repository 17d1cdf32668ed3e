#pragma once
// The listener of one agent: start-up, then passes of the poll loop until
// the process ends (or, in exit-on-delivery mode, until the first delivery).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Runs the listener on the calling thread. Returns only in exit-on-delivery
// mode, after the first delivered batch; every other end ends the process
// with its exit status. Set-up failures stop the calling thread (ThreadStop).
void run_listener(std::string_view agent_id, std::string_view mode, bool fresh_start, bool live, bool psyche,
                  std::uint64_t poll_interval_ms, std::optional<std::string> session_id,
                  std::optional<std::uint64_t> trigger_secs, bool exit_on_delivery);

}  // namespace vell
