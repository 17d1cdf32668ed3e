#pragma once
// The working state of one listener, built by its start-up and owned by its
// thread alone.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process/plugins.hpp"
#include "common/process/stop_flag.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/spool_watch.hpp"
#include "common/transport/arrivals.hpp"
#include "common/transport/endpoint.hpp"
#include "common/transport/frame.hpp"
#include "common/vellery/markers.hpp"
#include "vell/new_alarm/pulse_store.hpp"
#include "vell/poll/drop_files.hpp"
#include "vell/poll/listener_options.hpp"
#include "vell/poll/next.hpp"

namespace vell {

using MonotonicClock = std::chrono::steady_clock;

struct LoopState {
  ListenerOptions options;
  ListenerSettings settings;
  std::chrono::nanoseconds poll_interval{};
  PulseCache cache;
  std::filesystem::path pulse_file;
  std::filesystem::path ready_file;
  std::filesystem::path info_file;
  std::filesystem::path agent_directory;
  AgentEndpoint endpoint;
  StopFlag stop_flag;
  std::optional<std::filesystem::path> drop_dir;
  // The drop files' paths in `drop_dir`, formed at the first pass.
  std::optional<DropPaths> drop_paths = std::nullopt;
  // Spares the looks at the drop files while the drop directory stays as
  // it was when neither was there.
  DropWatch drop_watch = {};
  std::optional<MonotonicClock::time_point> trigger_deadline;
  std::optional<MonotonicClock::time_point> spool_deadline;
  // The connections being read, each within its own bound.
  Arrivals arrivals;
  // When the listener last said on standard error that the spool refuses.
  std::optional<MonotonicClock::time_point> refusal_said;
  // When it last said that a drain failed; after one failed, it drains one
  // row at a time.
  std::optional<MonotonicClock::time_point> drain_failure_said;
  bool drain_singly = false;
  // Rows printed whose delivered marks the spool refused; marked before
  // anything more is drained.
  std::vector<std::int64_t> unmarked;
  // Spares the drains that would find the spool as empty as the last one.
  SpoolWatch spool_watch;
  // The spool connection that the firings, the arrivals kept in the spool
  // and the drains use, held from one pass to the next.
  SpoolConnection spool;
  // The idle-ready and stop markers, as every pass looks at them.
  AgentMarkers markers{options.agent_id};
  // Where the handoff check of every pass finds the plugin registry.
  RegistryPath registry_path = {};

  [[nodiscard]] const std::string& agent_id() const { return options.agent_id; }
};

// Runs the start-up sequence: the state to serve with, or the exit that
// start-up asks for (a duplicate, a failed bind, a delivery of queued
// messages in exit-on-delivery mode).
[[nodiscard]] std::expected<LoopState, Next> start_listener(const ListenerOptions& options,
                                                            const ListenerSettings& settings);

// Runs passes until a step asks for an end, and returns that: the process
// to end, or exit-on-delivery finished with the endpoint retired.
[[nodiscard]] Next run_poll_loop(LoopState& state);

// Keeps in the spool every message already queued on the socket of an
// endpoint that has left the registry (a sender may have looked its address
// up just before), until no more arrive for a moment, and resets what is
// left unfinished so that its senders spool it.
void keep_queued_messages(LoopState& state);

// Takes the endpoint out of the registry, keeps what is queued on it and
// closes its socket; the loop must not wait on the endpoint afterwards.
void stop_listening(LoopState& state);

}  // namespace vell
