#pragma once
// The way out: messages that local senders spooled for an agent that has
// no listener in this home but listens in another are taken from the
// spool, published, and marked delivered once the server holds them.

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "common/spool/spool_watch.hpp"
#include "vell/relay/presence.hpp"
#include "vell/relay/server_link.hpp"

namespace vell::relay {

class Outbound {
 public:
  explicit Outbound(std::string home) : home_(std::move(home)) {}

  // One look at the spool of every agent that listens elsewhere only;
  // returns how many messages the server took.
  std::size_t forward(ServerLink& link, const std::set<std::string>& listening_here,
                      const Presence& presence);

 private:
  std::size_t forward_spool(ServerLink& link, const std::string& agent_id);
  // True when the spool's files can only have been written by this user;
  // says once on standard error when they are not.
  bool trusted(const std::string& agent_id, const std::filesystem::path& database);

  std::string home_;
  std::map<std::string, SpoolWatch> watches_;
  std::set<std::string> refused_;
};

}  // namespace vell::relay
