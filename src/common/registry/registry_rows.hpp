#pragma once
// The registry operations of registry.hpp on a connection the caller holds,
// without the open and close that each of those pays. Nothing in the listener
// holds the registry open; the benchmarks measure the opening against these.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/socket_address.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/spool/store_error.hpp"

namespace vell::registry_rows {

// `connection` is open on a registry file whose agents table exists.
[[nodiscard]] std::expected<void, StoreError> register_agent(sqlite::Connection& connection,
                                                             std::string_view agent_id,
                                                             const platform::SocketAddress& address);
[[nodiscard]] std::optional<std::string> lookup_address(sqlite::Connection& connection,
                                                        std::string_view agent_id);

}  // namespace vell::registry_rows
