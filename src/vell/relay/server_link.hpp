#pragma once
// The relay's one connection to the server. The relay only ever dials out;
// the client library reconnects by itself, for ever, and the link says on
// standard error when the server is lost and when it is back.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "vell/relay/nats_handles.hpp"
#include "vell/relay/relay_options.hpp"

namespace vell::relay {

// How long presence lasts without a heartbeat, and how often it is renewed.
inline constexpr std::int64_t kPresenceTtlMs = 20'000;
inline constexpr std::int64_t kHeartbeatMs = 5'000;
// How long the server keeps the ids of published messages to drop repeats.
inline constexpr std::int64_t kDuplicateWindowMs = 3'600'000;
// How long a message handed to a relay may stay unacknowledged before the
// server hands it out again (a relay killed half-way through a batch).
inline constexpr std::int64_t kAckWaitMs = 4'000;

class ServerLink {
 public:
  // Starts connecting. A server that cannot be reached yet is no error:
  // the library keeps trying, and connected() tells when it got there.
  // Fails on options the library refuses (a CA file that cannot be read).
  [[nodiscard]] static std::expected<std::unique_ptr<ServerLink>, std::string> open(
      const RelayOptions& options);

  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;
  ~ServerLink();

  [[nodiscard]] bool connected() const;
  // Makes the stream and the presence bucket when missing, once per
  // connection; true when both are there. Failures are said once each.
  [[nodiscard]] bool ready();
  [[nodiscard]] jsCtx* jetstream() const { return jetstream_.get(); }
  [[nodiscard]] kvStore* presence() const { return presence_.get(); }

 private:
  ServerLink() = default;
  static void on_disconnected(natsConnection* connection, void* closure);
  static void on_connected(natsConnection* connection, void* closure);
  [[nodiscard]] std::expected<void, std::string> make_stream();
  [[nodiscard]] std::expected<void, std::string> make_bucket();

  int replicas_ = 1;
  NatsConnectionPtr connection_;
  JetStreamPtr jetstream_;
  KeyValuePtr presence_;
  std::atomic<unsigned> connections_{0};  // raised by the library's thread at each (re)connection
  unsigned prepared_for_ = 0;             // the connection count at which ready() last succeeded
  std::string last_failure_;
};

}  // namespace vell::relay
