/*
 * Keeps this home's keys in the presence bucket in step with its listeners, and reads the keys of
 * the other homes. announce() compares the listening set with announced_, the agents whose keys
 * the server took, to decide what to put and delete. learn() rebuilds remote_, from which Outbound
 * picks its agents.
 */
#include "vell/relay/presence.hpp"

#include <fmt/format.h>

#include "vell/poll/output.hpp"
#include "vell/relay/wire.hpp"

namespace vell::relay {

namespace {

bool put_key(kvStore* bucket, const std::string& key, const std::string& home) {
  uint64_t revision = 0;
  return kvStore_Put(&revision, bucket, key.c_str(), home.data(), static_cast<int>(home.size())) == NATS_OK;
}

}  // namespace

void Presence::announce(ServerLink& link, const std::set<std::string>& listening) {
  kvStore* bucket = link.presence();
  if (bucket == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  const bool renew = now - renewed_ >= std::chrono::milliseconds(kHeartbeatMs);
  std::set<std::string> announced;
  bool all_put = true;
  for (const auto& agent : listening) {
    if (!renew && announced_.contains(agent)) {
      announced.insert(agent);
      continue;
    }
    if (put_key(bucket, presence_key(agent, home_), home_)) {
      announced.insert(agent);
    } else {
      // Left out of `announced`, the agent is tried again at the next call, heartbeat or not.
      all_put = false;
    }
  }
  for (const auto& agent : announced_) {
    if (!listening.contains(agent)) (void)kvStore_Delete(bucket, presence_key(agent, home_).c_str());
  }
  announced_ = std::move(announced);
  // After a renewal with a failed put the time stays old, so the next call renews every key again.
  if (renew && all_put) renewed_ = now;
}

void Presence::withdraw(ServerLink& link) {
  if (link.presence() == nullptr || !link.connected()) return;
  for (const auto& agent : announced_)
    (void)kvStore_Delete(link.presence(), presence_key(agent, home_).c_str());
  announced_.clear();
}

void Presence::learn(ServerLink& link) {
  kvStore* bucket = link.presence();
  if (bucket == nullptr) return;
  kvKeysList keys{};
  const natsStatus status = kvStore_Keys(&keys, bucket, nullptr);
  // The client reports a bucket without keys this way, so nobody listens elsewhere; other failures
  // keep the old view.
  if (status == NATS_NOT_FOUND) {
    remote_.clear();
    return;
  }
  if (status != NATS_OK) return;
  std::map<std::string, std::set<std::string>> remote;
  for (int i = 0; i < keys.Count; ++i) {
    const auto key = parse_presence_key(keys.Keys[i]);
    // With our home h1, keys of a1 for h1 and h2 give a1 only {h2}; an agent listening only here
    // gets no entry.
    if (key && key->home != home_) remote[key->agent_id].insert(key->home);
  }
  kvKeysList_Destroy(&keys);
  remote_ = std::move(remote);
}

std::vector<std::string> Presence::homes_elsewhere(const std::string& agent_id) const {
  const auto found = remote_.find(agent_id);
  if (found == remote_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

}  // namespace vell::relay
