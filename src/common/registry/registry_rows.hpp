#pragma once
// The registry operations of registry.hpp on a connection the caller holds,
// without the open and close that each of those pays. A listener registers
// through the connection it then keeps open (see AgentEndpoint); the
// benchmarks measure the opening against these.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/socket_address.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/spool/store_error.hpp"

namespace vell::registry_rows {

// A connection on the registry of `vellery`, its agents table created when
// missing, as every operation of registry.hpp opens it.
[[nodiscard]] std::expected<sqlite::Connection, StoreError> open_registry(
    const std::filesystem::path& vellery);

// `connection` is open on a registry file whose agents table exists.
[[nodiscard]] std::expected<void, StoreError> register_agent(sqlite::Connection& connection,
                                                             std::string_view agent_id,
                                                             const platform::SocketAddress& address);
[[nodiscard]] std::optional<std::string> lookup_address(sqlite::Connection& connection,
                                                        std::string_view agent_id);

}  // namespace vell::registry_rows
