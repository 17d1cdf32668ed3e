#pragma once
// The spool operations of spool.hpp on a connection the caller holds, without
// the open and close that each of those pays. The listener holds its
// connection through SpoolConnection; the benchmarks measure the opening
// against these.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool/spool.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/spool/store_error.hpp"

namespace vell::spool_rows {

// `connection` is open on a spool file whose messages table exists.
[[nodiscard]] std::expected<void, StoreError> insert(sqlite::Connection& connection, std::string_view from_id,
                                                     std::string_view body);
[[nodiscard]] std::expected<std::int64_t, StoreError> count_deliverable(sqlite::Connection& connection);
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> drain_deliverable(
    sqlite::Connection& connection);
[[nodiscard]] std::expected<std::vector<SpoolMessage>, StoreError> list_pending(
    sqlite::Connection& connection);

}  // namespace vell::spool_rows
