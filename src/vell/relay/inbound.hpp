#pragma once
// The way in: one durable consumer per agent that listens in this home.
// What it hands out is stored in the agent's spool (each stream message
// once, however often the server hands it out), the listener is woken, and
// the message is acknowledged only then.

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "vell/relay/nats_handles.hpp"
#include "vell/relay/server_link.hpp"

namespace vell::relay {

class Inbound {
 public:
  // Opens a consumer for each agent newly listening here, closes those of
  // agents that stopped (their consumers stay on the server, and keep
  // their messages).
  void follow(ServerLink& link, const std::set<std::string>& listening_here);
  // Takes what is waiting for each agent; returns how many messages were stored.
  std::size_t receive(ServerLink& link);
  // Forgets every subscription, as after the server lost its state.
  void reset() { subscriptions_.clear(); }

 private:
  std::size_t receive_for(const std::string& agent_id, natsSubscription* subscription, bool& broken);

  std::map<std::string, SubscriptionPtr> subscriptions_;
};

}  // namespace vell::relay
