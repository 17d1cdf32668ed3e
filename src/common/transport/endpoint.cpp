#include "common/transport/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/platform/peer_owner.hpp"
#include "common/platform/process.hpp"
#include "common/registry/registry.hpp"
#include "common/registry/registry_rows.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/transport/frame.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "common/vellery/listener_record.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

// Whole milliseconds, limited to the 32-bit range: a wrapped value could
// be 0 and end every wait of the loop at once.
std::uint32_t interval_ms(std::chrono::nanoseconds interval) {
  const std::int64_t count = std::max<std::int64_t>(interval.count(), 0) / 1'000'000;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

AgentEndpoint::AgentEndpoint() = default;

AgentEndpoint::AgentEndpoint(AgentEndpoint&& other) noexcept
    : agent_id_(std::move(other.agent_id_)),
      address_(std::move(other.address_)),
      vellery_dir_(std::move(other.vellery_dir_)),
      info_path_(std::move(other.info_path_)),
      poll_interval_ms_(other.poll_interval_ms_),
      socket_(std::move(other.socket_)),
      registry_(std::move(other.registry_)),
      deregistered_(other.deregistered_) {}

AgentEndpoint& AgentEndpoint::operator=(AgentEndpoint&& other) noexcept {
  if (this != &other) {
    close();
    agent_id_ = std::move(other.agent_id_);
    address_ = std::move(other.address_);
    vellery_dir_ = std::move(other.vellery_dir_);
    info_path_ = std::move(other.info_path_);
    poll_interval_ms_ = other.poll_interval_ms_;
    socket_ = std::move(other.socket_);
    registry_ = std::move(other.registry_);
    deregistered_ = other.deregistered_;
  }
  return *this;
}

AgentEndpoint::~AgentEndpoint() { close(); }

// An endpoint owns its registration exactly as long as it owns its socket;
// a moved-from endpoint owns neither.
void AgentEndpoint::close() noexcept {
  if (!socket_.is_open()) return;
  if (!deregistered_) {
    unregister();
    mark_info_json_busy(info_path_);
  }
  socket_.close();
}

// The held connection goes first: where an open file cannot be renamed or
// deleted, the registry is free from here on. The row is removed through a
// connection of its own, on the file that is there now, which is the one
// senders read even if the held one was replaced meanwhile.
void AgentEndpoint::unregister() noexcept {
  registry_.reset();
  (void)unregister_agent_row(agent_id_, platform::current_pid(), address_, vellery_dir_);
  deregistered_ = true;
}

std::expected<AgentEndpoint, std::string> bind_endpoint(std::string_view agent_id,
                                                        std::chrono::nanoseconds poll_interval) {
  fs::path vellery = vellery_dir();
  fs::path info_path = info_json_path(agent_dir(agent_id));
  auto socket = platform::listen_loopback();
  if (!socket) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error()));
  // Non-blocking, so that a listener takes every pending connection of an
  // arrival and never waits in an accept.
  if (auto unblocked = platform::set_non_blocking(*socket); !unblocked) {
    return std::unexpected(fmt::format("Failed to bind TCP listener: {}", unblocked.error()));
  }
  const auto local = platform::local_address(*socket);
  if (!local) return std::unexpected(fmt::format("Failed to get local address: {}", local.error()));
  auto registry = registry_rows::open_registry(vellery);
  if (!registry)
    return std::unexpected(fmt::format("Failed to register address: {}", registry.error().display()));
  if (auto registered = registry_rows::register_agent(*registry, agent_id, *local); !registered) {
    return std::unexpected(fmt::format("Failed to register address: {}", registered.error().display()));
  }
  AgentEndpoint endpoint;
  endpoint.agent_id_ = std::string(agent_id);
  endpoint.address_ = local->text();
  endpoint.vellery_dir_ = std::move(vellery);
  endpoint.info_path_ = std::move(info_path);
  endpoint.poll_interval_ms_ = interval_ms(poll_interval);
  endpoint.socket_ = std::move(*socket);
  endpoint.registry_ = std::make_unique<sqlite::Connection>(std::move(*registry));
  endpoint.deregistered_ = false;
  return endpoint;
}

std::optional<std::string> accept_message(const AgentEndpoint& endpoint, bool accept_unverified) {
  std::optional<platform::Socket> connection;
  while (!connection) {
    if (endpoint.wait_readable(std::chrono::hours(1)) == platform::WaitResult::failed) return std::nullopt;
    auto accepted = platform::accept_pending(endpoint.socket());
    if (!accepted) return std::nullopt;
    connection = std::move(*accepted);
  }
  const platform::PeerOwner owner = platform::peer_owner(*connection);
  if (owner == platform::PeerOwner::other_user ||
      (owner == platform::PeerOwner::unknown && !accept_unverified)) {
    platform::reset_connection(*connection);
    return std::nullopt;
  }
  SocketStream stream(*connection, std::chrono::steady_clock::now() + kFrameReadDeadline);
  auto text = read_frame(stream);
  if (!text) {
    platform::reset_connection(*connection);
    return std::nullopt;
  }
  (void)platform::set_reset_on_close(*connection, false);  // taken: it closes in order
  return std::move(*text);
}

void deregister_endpoint(AgentEndpoint& endpoint) { endpoint.unregister(); }

void retire_endpoint(AgentEndpoint& endpoint) {
  endpoint.unregister();
  mark_info_json_busy(endpoint.info_path_);
}

}  // namespace vell
