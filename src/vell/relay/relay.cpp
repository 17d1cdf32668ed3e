#include "vell/relay/relay.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "common/platform/fs.hpp"
#include "common/platform/local_identity.hpp"
#include "common/platform/process.hpp"
#include "common/process/stop_flag.hpp"
#include "common/registry/registry.hpp"
#include "common/text/utf8.hpp"
#include "common/vellery/agent_id.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "common/vellery/relay_view.hpp"
#include "vell/poll/output.hpp"
#include "vell/relay/inbound.hpp"
#include "vell/relay/outbound.hpp"
#include "vell/relay/presence.hpp"
#include "vell/relay/server_link.hpp"

namespace vell {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the registry is read for the agents listening here, and the
// bucket for those listening elsewhere.
constexpr milliseconds kLocalEvery{500};
constexpr milliseconds kRemoteEvery{1000};
// The pause of a pass that moved nothing: the longest a message waits in a
// spool or in the stream for this relay to look.
constexpr milliseconds kIdlePause{20};

// The agents whose listener runs in this home: registered, process alive.
std::set<std::string> listening_here() {
  std::set<std::string> agents;
  const auto rows = registered_agents(vellery_dir());
  if (!rows) return agents;
  for (const auto& row : *rows) {
    if (valid_agent_id(row.id) && platform::process_alive(row.pid)) agents.insert(row.id);
  }
  return agents;
}

// Something is due every `period`: true once per period.
class Every {
 public:
  explicit Every(milliseconds period) : period_(period) {}
  bool due(Clock::time_point now) {
    if (now < next_) return false;
    next_ = now + period_;
    return true;
  }

 private:
  milliseconds period_;
  Clock::time_point next_{};
};

struct Relay {
  RelayOptions options;
  std::unique_ptr<relay::ServerLink> link;
  relay::Presence presence;
  relay::Outbound outbound;
  relay::Inbound inbound;
  std::set<std::string> local;
  Every local_timer{kLocalEvery};
  Every remote_timer{kRemoteEvery};
  std::optional<RelayView> shown;  // what .relay.json says, once written
};

// Rewrites the home's view of the other homes when it changed.
void show_view(Relay& relay) {
  RelayView view{.name = relay.options.name,
                 .pid = platform::current_pid(),
                 .online = relay.link->connected(),
                 .elsewhere = relay.presence.remote()};
  if (relay.shown == view) return;
  if (write_relay_view(vellery_dir(), view)) relay.shown = std::move(view);
}

// One pass: see who listens here and elsewhere, say so, then move what
// waits in each direction. Returns how many messages moved.
std::size_t pass(Relay& relay) {
  const auto now = Clock::now();
  if (relay.local_timer.due(now)) relay.local = listening_here();
  if (!relay.link->ready()) {
    relay.inbound.reset();
    return 0;
  }
  relay.presence.announce(*relay.link, relay.local);
  if (relay.remote_timer.due(now)) relay.presence.learn(*relay.link);
  relay.inbound.follow(*relay.link, relay.local);
  return relay.outbound.forward(*relay.link, relay.local, relay.presence) +
         relay.inbound.receive(*relay.link);
}

std::optional<std::string> refuse_options(const RelayOptions& options) {
  if (options.servers.empty()) return "at least one --server is needed";
  if (options.token && options.creds) return "--token and --creds exclude each other";
  if (options.name.empty() || !valid_utf8(options.name)) return "--name must be non-empty UTF-8 text";
  if (options.replicas < 1 || options.replicas > 5) return "--replicas must be 1 to 5";
  return std::nullopt;
}

}  // namespace

int run_relay(RelayOptions options) {
  if (options.name.empty()) options.name = platform::host_and_user_name();
  if (const auto refused = refuse_options(options)) {
    print_error_line(fmt::format("RELAY_FAILED ({})", *refused));
    return 2;
  }
  // One relay per home: two would announce the same agents and take from
  // the same spools.
  auto lock = platform::FileLock::try_acquire(relay_lock_path(vellery_dir()));
  if (!lock) {
    print_error_line(fmt::format("RELAY_FAILED (cannot lock {}: {})",
                                 display_path(relay_lock_path(vellery_dir())), lock.error()));
    return 1;
  }
  if (!*lock) {
    const auto other = running_relay_view(vellery_dir());
    print_error_line(other ? fmt::format("RELAY_FAILED (another relay serves this home: {}, pid {})",
                                         other->name, other->pid)
                           : std::string("RELAY_FAILED (another relay serves this home)"));
    return 1;
  }
  const StopFlag stop = new_stop_flag();
  install_interrupt_flag(stop);
  auto link = relay::ServerLink::open(options);
  if (!link) {
    print_error_line(fmt::format("RELAY_FAILED ({})", link.error()));
    return 1;
  }
  Relay relay{.options = options,
              .link = std::move(*link),
              .presence = relay::Presence(options.name),
              .outbound = relay::Outbound(options.name),
              .inbound = {},
              .local = {},
              .shown = {}};
  show_view(relay);
  print_info_line(kCheckMark,
                  fmt::format("RELAY_STARTED:{} (home {})", options.name, display_path(home_dir())));
  while (!stop->load()) {
    const std::size_t moved = pass(relay);
    show_view(relay);
    if (moved == 0) std::this_thread::sleep_for(kIdlePause);
  }
  relay.presence.withdraw(*relay.link);
  remove_relay_view(vellery_dir());
  print_info_line(kHeavyCross, fmt::format("RELAY_STOPPED:{}", options.name));
  return 0;
}

}  // namespace vell
