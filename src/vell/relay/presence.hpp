#pragma once
// Which agents listen where. The relay announces the agents that have a
// running listener in its home, one key per agent and home in the presence
// bucket, renewed by a heartbeat; the bucket's time-to-live removes the
// keys of a relay that stopped without a word. It learns the other homes'
// agents by listing the bucket's keys.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vell/relay/server_link.hpp"

namespace vell::relay {

class Presence {
 public:
  explicit Presence(std::string home) : home_(std::move(home)) {}

  // Puts a key for each agent in `listening`, deletes those of agents that
  // stopped listening here. New and gone agents are told at once; the rest
  // is renewed once per heartbeat.
  void announce(ServerLink& link, const std::set<std::string>& listening);
  // Deletes every key this relay put; on a clean stop.
  void withdraw(ServerLink& link);
  // Reads the bucket's keys afresh. On a failure the last view stays.
  void learn(ServerLink& link);

  // The other homes where `agent_id` listens, as last learnt.
  [[nodiscard]] std::vector<std::string> homes_elsewhere(const std::string& agent_id) const;
  // Every agent listening in another home, with the homes.
  [[nodiscard]] const std::map<std::string, std::set<std::string>>& remote() const { return remote_; }

 private:
  std::string home_;
  std::set<std::string> announced_;
  std::chrono::steady_clock::time_point renewed_{};
  std::map<std::string, std::set<std::string>> remote_;
};

}  // namespace vell::relay
