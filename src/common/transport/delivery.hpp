#pragma once
// Delivery of one message to another agent: straight to its listener when
// the registry names one that takes the frame, otherwise into the agent's
// spool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/registry/registry.hpp"

namespace vell {

// How long a sender waits for the recipient's listener to accept.
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
// How long the write of a frame may take before the message goes to the
// spool instead; a listener that does not read (stopped, or busy for long)
// must not hold the sender for ever.
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};
// How long after connecting a sender waits for the listener to confirm the
// frame by closing in order. A listener takes a connection's frame within
// 2 s of accepting it; the rest of the bound covers a queue of arrivals
// ahead of it and a spool that is busy for a moment. A frame not confirmed
// in time is spooled by the sender, so the listener drops it when it finds
// the connection reset.
inline constexpr std::chrono::milliseconds kConfirmTimeout{10000};

enum class DeliveryOutcome {
  delivered_live,  // the recipient's listener confirmed that it printed or stored the frame
  spooled,         // stored in the recipient's spool
  dropped,         // the recipient id is not a usable agent id: nothing stored, nobody contacted
  failed,          // neither the listener nor the spool took the message
};

// Delivers one message and tells how it went; on `failed`, `spool_error`
// (when given) receives the spool's error text. A registry row whose
// listener cannot be reached and whose process is gone is removed on the
// way. Stops the thread (ThreadStop) only when the home directory cannot be made.
[[nodiscard]] DeliveryOutcome deliver_message_with_outcome(std::string_view to_id, std::string_view from_id,
                                                           std::string_view body,
                                                           std::string* spool_error = nullptr);

// The same for a caller that has resolved the vellery directory already
// (and refused an unusable id itself: this one only drops it).
[[nodiscard]] DeliveryOutcome deliver_message_with_outcome(std::string_view to_id, std::string_view from_id,
                                                           std::string_view body,
                                                           const std::filesystem::path& vellery,
                                                           std::string* spool_error = nullptr);

// The same for callers that are told nothing: every failure ends in the
// spool or is ignored.
void deliver_message(std::string_view to_id, std::string_view from_id, std::string_view body);

// The registry's address text ("a.b.c.d:port" or "[v6 address]:port") read
// back, or nothing when it is not one.
[[nodiscard]] std::optional<platform::SocketAddress> parse_socket_address(std::string_view text);

}  // namespace vell
