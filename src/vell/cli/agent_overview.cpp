/*
 * Several independent sources are merged here into one entry per agent. gather_agents first
 * collects ids from the registry, the agent directories, the pulse files and the running relay's
 * view, then fills in state, spool and alarm details for each id. Registry rows must be applied
 * before the details, because add_state reads the run status that add_record sets. A registry
 * failure ends the whole gathering, while a spool or pulse failure is stored as text in the
 * agent's own entry.
 */
#include "vell/cli/agent_overview.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/vellery/agent_id.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "common/vellery/listener_record.hpp"
#include "common/vellery/markers.hpp"
#include "common/vellery/relay_view.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell::cli {

namespace fs = std::filesystem;

namespace {

// The names in `directory` that pass `keep`, as UTF-8; a directory that
// cannot be listed has none.
template <typename Keep>
std::vector<std::string> names_in(const fs::path& directory, Keep keep) {
  std::vector<std::string> names;
  std::error_code error;
  // The error is tested before each step, so a listing that fails half-way keeps the names found
  // so far. Names that have no strict UTF-8 form are skipped.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const auto name = path_to_utf8_strict(it->path().filename());
    if (name && keep(*it, *name)) names.push_back(*name);
  }
  return names;
}

std::vector<std::string> agent_directories(const fs::path& vellery) {
  return names_in(vellery, [](const fs::directory_entry& entry, const std::string& name) {
    std::error_code error;
    // Dot names are left out first, since the vellery directory also holds files of its own such
    // as .relay.json. An entry whose type cannot be read counts as no directory.
    return !name.starts_with('.') && entry.is_directory(error) && valid_agent_id(name);
  });
}

std::vector<std::string> pulse_file_agents(const fs::path& pulses) {
  std::vector<std::string> ids;
  for (auto name : names_in(pulses, [](const fs::directory_entry&, const std::string& name) {
         return name.ends_with(".json");
       })) {
    // Drops the five characters of ".json", which the filter has guaranteed: "bob.json" gives
    // "bob".
    name.resize(name.size() - 5);
    if (valid_agent_id(name)) ids.push_back(name);
  }
  return ids;
}

// The row's pid is a wider integer than process_alive takes, so its range is checked before the
// cast; otherwise 4294967298 would be looked up as process 2. A pid out of range makes the row
// stale, yet is still shown as recorded.
void add_record(AgentOverview& agent, const AgentRecord& row) {
  agent.pid = row.pid;
  agent.address = row.address;
  const bool alive =
      row.pid > 0 && row.pid <= 0xFFFFFFFF && platform::process_alive(static_cast<std::uint32_t>(row.pid));
  agent.run = alive ? ListenerRun::running : ListenerRun::stale;
}

void add_state(AgentOverview& agent) {
  if (auto text = platform::read_file(info_json_path(agent_dir(agent.id)))) {
    if (auto record = parse_info_json(*text)) agent.state = std::string(state_name(record->state));
  }
  // Asked only for a running listener, because a marker left by a dead one would say nothing about
  // waiting. Otherwise the field stays absent, which differs from false.
  if (agent.run == ListenerRun::running) agent.waiting = is_idle_ready(agent.id);
}

void add_spool(AgentOverview& agent, const fs::path& vellery) {
  auto messages = list_waiting(agent.id, vellery);
  if (!messages) {
    // The counts stay absent on failure, so an unreadable spool is not mistaken for an empty one.
    agent.spool_error = messages.error().display();
    return;
  }
  const auto deferred = std::count_if(messages->begin(), messages->end(),
                                      [](const WaitingMessage& message) { return message.deferred; });
  agent.deferred = deferred;
  // Every waiting message is counted once, either deferred or deliverable: five messages with two
  // deferred give three deliverable.
  agent.deliverable = static_cast<std::int64_t>(messages->size()) - deferred;
}

void add_alarms(AgentOverview& agent) {
  // On failure `alarms` keeps its 0, so pulse_error is what tells an unreadable file from one
  // without alarms.
  auto entries = read_pulse_entries(pulse_file_path(agent.id));
  if (!entries) {
    agent.pulse_error = entries.error();
    return;
  }
  agent.alarms = entries->size();
  for (const auto& entry : *entries) {
    // The entries are not assumed to be sorted; the smallest epoch wins.
    if (!agent.next_alarm || entry.epoch < *agent.next_alarm) agent.next_alarm = entry.epoch;
  }
}

}  // namespace

std::string_view run_name(ListenerRun run) {
  switch (run) {
    case ListenerRun::running: return "running";
    case ListenerRun::stale: return "stale";
    case ListenerRun::stopped: break;
  }
  // Placed after the switch so that a value outside the enumeration also gets a name.
  return "stopped";
}

std::expected<HomeOverview, std::string> gather_agents() {
  const fs::path vellery = vellery_dir();
  auto rows = list_agents(vellery);
  if (!rows) return std::unexpected(rows.error().display());

  // The map merges ids found in several sources and yields them in id order, which becomes the
  // order of the result.
  std::map<std::string, AgentOverview> agents;
  // Finds or creates the agent's entry. An id seen only in a directory, a pulse file or the
  // relay's view thus keeps the default run status, stopped.
  const auto entry = [&](const std::string& id) -> AgentOverview& {
    auto& agent = agents[id];
    agent.id = id;
    return agent;
  };
  for (const auto& row : *rows) {
    if (valid_agent_id(row.id)) add_record(entry(row.id), row);
  }
  for (const auto& id : agent_directories(vellery)) (void)entry(id);
  for (const auto& id : pulse_file_agents(pulses_dir())) (void)entry(id);
  HomeOverview overview;
  if (const auto view = running_relay_view(vellery)) {
    overview.relay = RelayOverview{.name = view->name, .pid = view->pid, .online = view->online};
    for (const auto& [id, homes] : view->elsewhere) {
      if (valid_agent_id(id)) entry(id).elsewhere.assign(homes.begin(), homes.end());
    }
  }

  for (auto& [id, agent] : agents) {
    add_state(agent);
    add_spool(agent, vellery);
    add_alarms(agent);
    // The entry is moved out, so it must not be used again after this line; the map is dropped on
    // return.
    overview.agents.push_back(std::move(agent));
  }
  return overview;
}

}  // namespace vell::cli
