#pragma once
// The listener's loopback TCP endpoint: a socket on 127.0.0.1 and an
// ephemeral port, registered in the agent registry so that senders find it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/socket.hpp"

namespace vell {

namespace sqlite {
class Connection;
}

// How long one accepted connection may take to deliver its whole frame. A
// peer that stalls is cut off after this; a sender that writes promptly
// needs a small fraction of it even for the largest frame.
inline constexpr std::chrono::milliseconds kFrameReadDeadline{2000};

// A bound, registered endpoint. Move-only; dropping one that is still
// registered removes its registry row and marks its listener record busy.
// The socket stays open, queueing connections, until the endpoint is dropped.
// While registered it keeps the connection it registered through open: with
// one connection on the registry held, a sender's lookup finds the log's
// shared index ready instead of rebuilding it. The connection is only kept,
// never written through again; removing the row opens the file afresh.
class AgentEndpoint {
 public:
  AgentEndpoint(AgentEndpoint&& other) noexcept;
  AgentEndpoint& operator=(AgentEndpoint&& other) noexcept;
  AgentEndpoint(const AgentEndpoint&) = delete;
  AgentEndpoint& operator=(const AgentEndpoint&) = delete;
  ~AgentEndpoint();

  [[nodiscard]] const std::string& agent_id() const { return agent_id_; }
  [[nodiscard]] const std::filesystem::path& vellery_dir() const { return vellery_dir_; }
  [[nodiscard]] const std::filesystem::path& info_path() const { return info_path_; }
  // Longest single wait of the listener loop; always set by bind_endpoint.
  [[nodiscard]] std::optional<std::uint32_t> poll_interval_ms() const { return poll_interval_ms_; }
  [[nodiscard]] bool deregistered() const { return deregistered_; }
  [[nodiscard]] const platform::Socket& socket() const { return socket_; }

  // The listener loop's wait: ready once a connection is pending, so that
  // accept_message will not block.
  [[nodiscard]] platform::WaitResult wait_readable(std::chrono::milliseconds timeout) const {
    return platform::wait_readable(socket_, timeout);
  }

 private:
  AgentEndpoint();
  void close() noexcept;
  // Removes the endpoint's own row, after letting go of the registry.
  void unregister() noexcept;

  friend std::expected<AgentEndpoint, std::string> bind_endpoint(std::string_view agent_id,
                                                                 std::chrono::nanoseconds poll_interval);
  friend void deregister_endpoint(AgentEndpoint& endpoint);
  friend void retire_endpoint(AgentEndpoint& endpoint);

  std::string agent_id_;
  std::string address_;  // as registered, so that only our own row is removed
  std::filesystem::path vellery_dir_;
  std::filesystem::path info_path_;
  std::optional<std::uint32_t> poll_interval_ms_;
  platform::Socket socket_;
  std::unique_ptr<sqlite::Connection> registry_;  // held while registered
  bool deregistered_ = false;
};

// Binds 127.0.0.1:0 and registers the address. Failures, with the socket
// closed and nothing registered: "Failed to bind TCP listener: {}",
// "Failed to get local address: {}", "Failed to register address: {}".
// Stops the thread (ThreadStop) when the home directory cannot be made.
[[nodiscard]] std::expected<AgentEndpoint, std::string> bind_endpoint(std::string_view agent_id,
                                                                      std::chrono::nanoseconds poll_interval);

// Accepts one connection and reads one frame from it, within
// kFrameReadDeadline; the text, or nothing on any failure. A peer that the
// system names as another user's, or that it cannot name unless
// `accept_unverified`, is reset before anything is read from it; so is one
// whose frame fails. A frame read in full is closed in order, as taken.
// Nothing is written back. Waits for a connection while none is pending.
// The listener itself reads through Arrivals, several connections at once.
[[nodiscard]] std::optional<std::string> accept_message(const AgentEndpoint& endpoint,
                                                        bool accept_unverified = true);

// Removes the endpoint's own registry row (failures ignored); a row that a
// newer listener of the agent wrote stays. The record stays as it is.
void deregister_endpoint(AgentEndpoint& endpoint);

// Removes the registry row and marks the listener record busy.
void retire_endpoint(AgentEndpoint& endpoint);

}  // namespace vell
