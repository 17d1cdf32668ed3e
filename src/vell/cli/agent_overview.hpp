#pragma once
// What the home knows about each agent, gathered from the stores and files
// that the listener keeps, for `vell list`. Reads only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vell::cli {

enum class ListenerRun {
  running,  // a registry row whose process is alive
  stale,    // a registry row whose process is gone (killed, or crashed)
  stopped,  // no registry row
};

struct AgentOverview {
  std::string id;
  ListenerRun run = ListenerRun::stopped;
  std::optional<std::int64_t> pid;          // from the registry row
  std::optional<std::string> address;       // from the registry row
  std::optional<std::string> state;         // from info.json
  std::optional<bool> waiting;              // the idle-ready marker, while running
  std::optional<std::int64_t> deliverable;  // nothing when the spool cannot be read
  std::optional<std::int64_t> deferred;
  std::string spool_error;
  std::size_t alarms = 0;
  std::optional<std::int64_t> next_alarm;  // the earliest target, due or not
  std::string pulse_error;
  std::vector<std::string> elsewhere;  // the other homes it listens in, as the home's relay learnt
};

// The home's running relay, when there is one.
struct RelayOverview {
  std::string name;
  std::uint32_t pid = 0;
  bool online = false;
};

struct HomeOverview {
  std::vector<AgentOverview> agents;
  std::optional<RelayOverview> relay;
};

// One entry per agent id found in the registry, among the agent
// directories, among the pulse files, or among the agents that the home's
// running relay knows to listen elsewhere, in id order. Fails only when the
// registry cannot be read.
[[nodiscard]] std::expected<HomeOverview, std::string> gather_agents();

[[nodiscard]] std::string_view run_name(ListenerRun run);

}  // namespace vell::cli
