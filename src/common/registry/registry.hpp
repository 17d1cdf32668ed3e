#pragma once
// The agent registry: <vellery>/.registry, one row per listening agent with
// the address a sender connects to. Every operation opens its own
// connection; the registry never creates the vellery directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/socket_address.hpp"
#include "common/spool/store_error.hpp"

namespace vell {

// One row of the registry as stored. `pid` is kept as read, so that a row
// whose process id is out of range can still be shown for what it is.
struct AgentRecord {
  std::string id;
  std::string address;
  std::int64_t pid = 0;
  std::string started;
  bool operator==(const AgentRecord&) const = default;
};

[[nodiscard]] std::expected<void, StoreError> register_agent(std::string_view agent_id,
                                                             const platform::SocketAddress& address,
                                                             const std::filesystem::path& vellery);
// Lookups fold every failure, a missing row included, into nothing.
[[nodiscard]] std::optional<std::string> lookup_address(std::string_view agent_id,
                                                        const std::filesystem::path& vellery);
[[nodiscard]] std::optional<std::uint32_t> lookup_pid(std::string_view agent_id,
                                                      const std::filesystem::path& vellery);
// One registered agent and the process that registered it.
struct RegisteredAgent {
  std::string id;
  std::uint32_t pid = 0;
  bool operator==(const RegisteredAgent&) const = default;
};

// Every row whose id is UTF-8 text and whose pid is a process id, in id
// order; rows of any other shape are left out.
[[nodiscard]] std::expected<std::vector<RegisteredAgent>, StoreError> registered_agents(
    const std::filesystem::path& vellery);

[[nodiscard]] std::expected<void, StoreError> unregister_agent(std::string_view agent_id,
                                                               const std::filesystem::path& vellery);
// Removes the agent's row only while it is the one described: registered by
// `pid` at `address` (at any address when `address` is empty). A row that
// another listener of the agent has written since stays, and so does its
// sender's way to it.
[[nodiscard]] std::expected<void, StoreError> unregister_agent_row(std::string_view agent_id,
                                                                   std::uint32_t pid,
                                                                   std::string_view address,
                                                                   const std::filesystem::path& vellery);

// Every row, in id order, for readers that show the registry whole. Rows
// whose values are not of the stored kinds are left out. A vellery without
// a registry file has no rows, and no file is created for it.
[[nodiscard]] std::expected<std::vector<AgentRecord>, StoreError> list_agents(
    const std::filesystem::path& vellery);

}  // namespace vell
