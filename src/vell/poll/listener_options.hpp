#pragma once
// The arguments of run_listener as one record, and the settings that the
// product fixes but tests may shorten.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/peer_owner.hpp"

namespace vell {

struct ListenerOptions {
  std::string agent_id;
  std::string mode = "msg";
  bool fresh_start = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t poll_interval_ms = 500;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> trigger_secs;
  bool exit_on_delivery = false;
  // Serve peers whose owner the system cannot name (see peer_owner.hpp).
  bool accept_unverified = platform::accept_unverified_by_default();
};

struct ListenerSettings {
  // How long a spooled message waits for the agent before it is delivered anyway.
  std::chrono::seconds spool_timeout{300};
};

// run_listener with every argument in one record and explicit settings.
void run_listener_with(const ListenerOptions& options, const ListenerSettings& settings);

}  // namespace vell
