/*
 * Keeps one row per agent id in a SQLite file and reads it back for senders and for listings.
 * Writers and listings go through open_registry, which makes sure of the table first; single
 * lookups take a shorter way that creates it only after a failed query. Column types are checked
 * on every read, because SQLite does not hold a column to its declared type. Lookups turn any
 * failure into nothing, while the other operations return the store's error. The overloads in
 * registry_rows do the same work on a connection the caller already has.
 */
#include "common/registry/registry.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/registry/registry_rows.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/text/utf8.hpp"
#include "common/time/time_text.hpp"
#include "common/vellery/layout.hpp"

namespace vell {

namespace fs = std::filesystem;
using registry_rows::open_registry;

namespace {

// SQLite keeps this text in sqlite_master, so it is part of the file format.
constexpr const char* kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// The id is the primary key, so registering an agent again replaces its row, with the new address,
// pid and start time, instead of failing.
constexpr std::string_view kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAll = "SELECT id, pid FROM agents ORDER BY id";
// decode_agent reads these columns by position, so their order here and the indexes there must
// change together.
constexpr std::string_view kSelectRows = "SELECT id, address, pid, started FROM agents ORDER BY id ASC";
constexpr std::string_view kUnregister = "DELETE FROM agents WHERE id = ?1";
// The third parameter is used twice but bound once; an empty string switches the address condition
// off.
constexpr std::string_view kUnregisterRow =
    "DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND (?3 = '' OR address = ?3)";

// Runs a one-parameter statement keyed by the agent id.
std::expected<void, StoreError> run_for_agent(sqlite::Connection& connection, std::string_view sql,
                                              std::string_view agent_id) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, agent_id); !bound) return bound;
  return statement->run();
}

// The first column of the agent's row, read by `read` once the row is
// there; nothing on any failure.
template <typename Read>
auto lookup_in(sqlite::Connection& connection, std::string_view agent_id, std::string_view sql, Read read)
    -> decltype(read(std::declval<const sqlite::Statement&>())) {
  auto statement = connection.prepare(sql);
  if (!statement || !statement->bind(1, agent_id)) return std::nullopt;
  const auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  // The reader runs while the statement still stands on the row. What it returns must own its
  // data, because the statement ends with this function.
  return read(*statement);
}

// A sender's lookup: the table is made only when the query finds none (a
// new file), which spares every other lookup the statement's parse.
template <typename Read>
auto lookup(std::string_view agent_id, const fs::path& vellery, std::string_view sql, Read read)
    -> decltype(read(std::declval<const sqlite::Statement&>())) {
  auto connection = sqlite::open_store(registry_path(vellery));
  if (!connection) return std::nullopt;
  auto statement = connection->prepare(sql);
  // A missing table already shows when the query is prepared. The result of creating it is
  // ignored: this lookup has no row to find either way, and the next one can prepare its query.
  if (!statement) {
    (void)connection->execute(kCreateAgents);
    return std::nullopt;
  }
  if (!statement->bind(1, agent_id)) return std::nullopt;
  const auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return read(*statement);
}

std::optional<std::string> read_address(const sqlite::Statement& row) {
  // A BLOB or NULL can sit in a column declared TEXT or come from a changed file, so the stored
  // type is asked for before the value is read.
  if (row.column_type(0) != sqlite::ColumnType::text) return std::nullopt;
  std::string address = row.column_text(0);
  if (!valid_utf8(address)) return std::nullopt;
  return address;
}

bool is_utf8_text(const sqlite::Statement& row, int column) {
  return row.column_type(column) == sqlite::ColumnType::text && valid_utf8(row.column_text(column));
}

// One value of the wrong kind drops the whole row. The range of the pid is deliberately left
// unchecked here, unlike in registered_agents.
std::optional<AgentRecord> decode_agent(const sqlite::Statement& row) {
  if (!is_utf8_text(row, 0) || !is_utf8_text(row, 1) || !is_utf8_text(row, 3)) return std::nullopt;
  if (row.column_type(2) != sqlite::ColumnType::integer) return std::nullopt;
  return AgentRecord{.id = row.column_text(0),
                     .address = row.column_text(1),
                     .pid = row.column_int64(2),
                     .started = row.column_text(3)};
}

}  // namespace

namespace registry_rows {

// The vellery directory is the caller's to create: opening a database in a
// missing directory fails, which is what the registry wants.
//
// Its commits are not synced. A row says where a running listener can be
// reached, and a power loss ends every listener, so what one can cost (the
// last rows written, or the last removals) leaves nothing that a stale row
// does not leave already: a row whose process is gone, which senders check
// for. In WAL mode a commit that is not synced is lost or kept whole, never
// half; checkpoints still sync.
std::expected<sqlite::Connection, StoreError> open_registry(const fs::path& vellery) {
  auto connection = sqlite::open_store(registry_path(vellery));
  if (!connection) return connection;
  // The setting belongs to the connection and not to the file, so it is made at each open, and
  // before the table statement so that its commit is covered too.
  if (auto unsynced = connection->execute("PRAGMA synchronous=NORMAL"); !unsynced)
    return std::unexpected(unsynced.error());
  if (auto created = connection->execute(kCreateAgents); !created) return std::unexpected(created.error());
  return connection;
}

}  // namespace registry_rows

std::expected<void, StoreError> register_agent(std::string_view agent_id,
                                               const platform::SocketAddress& address,
                                               const fs::path& vellery) {
  auto connection = open_registry(vellery);
  if (!connection) return std::unexpected(connection.error());
  // Qualified to name the overload that takes a connection; the connection opened here closes on
  // return.
  return registry_rows::register_agent(*connection, agent_id, address);
}

std::optional<std::string> lookup_address(std::string_view agent_id, const fs::path& vellery) {
  return lookup(agent_id, vellery, kSelectAddress, read_address);
}

namespace registry_rows {

// Records the pid of the calling process, so it has to be called by the process that listens at
// the address, not by a helper on its behalf.
std::expected<void, StoreError> register_agent(sqlite::Connection& connection, std::string_view agent_id,
                                               const platform::SocketAddress& address) {
  const std::string started = local_stamp_now();
  auto statement = connection.prepare(kRegister);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, agent_id); !bound) return bound;
  if (auto bound = statement->bind(2, address.text()); !bound) return bound;
  if (auto bound = statement->bind(3, static_cast<std::int64_t>(platform::current_pid())); !bound)
    return bound;
  if (auto bound = statement->bind(4, started); !bound) return bound;
  return statement->run();
}

std::optional<std::string> lookup_address(sqlite::Connection& connection, std::string_view agent_id) {
  return lookup_in(connection, agent_id, kSelectAddress, read_address);
}

}  // namespace registry_rows

std::optional<std::uint32_t> lookup_pid(std::string_view agent_id, const fs::path& vellery) {
  return lookup(agent_id, vellery, kSelectPid,
                [](const sqlite::Statement& row) -> std::optional<std::uint32_t> {
                  if (row.column_type(0) != sqlite::ColumnType::integer) return std::nullopt;
                  const std::int64_t pid = row.column_int64(0);
                  // Checked before the narrowing cast: 4294967296 would otherwise become process
                  // 0, and -1 would become 4294967295.
                  if (pid < 0 || pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
                  return static_cast<std::uint32_t>(pid);
                });
}

std::expected<std::vector<RegisteredAgent>, StoreError> registered_agents(const fs::path& vellery) {
  auto connection = open_registry(vellery);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(kSelectAll);
  if (!statement) return std::unexpected(statement.error());
  std::vector<RegisteredAgent> agents;
  for (;;) {
    const auto row = statement->step();
    // A failing step discards the rows gathered so far, so a caller never takes a partial list for
    // the whole registry. An unreadable row, in contrast, is only skipped below.
    if (!row) return std::unexpected(row.error());
    if (!*row) return agents;
    if (statement->column_type(0) != sqlite::ColumnType::text ||
        statement->column_type(1) != sqlite::ColumnType::integer)
      continue;
    std::string id = statement->column_text(0);
    const std::int64_t pid = statement->column_int64(1);
    if (!valid_utf8(id) || pid < 0 || pid > std::numeric_limits<std::uint32_t>::max()) continue;
    agents.push_back(RegisteredAgent{.id = std::move(id), .pid = static_cast<std::uint32_t>(pid)});
  }
}

std::expected<std::vector<AgentRecord>, StoreError> list_agents(const fs::path& vellery) {
  // This has to come before the open, because open_registry would write the table into a new file.
  if (!platform::path_exists(registry_path(vellery))) return std::vector<AgentRecord>{};
  auto connection = open_registry(vellery);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(kSelectRows);
  if (!statement) return std::unexpected(statement.error());
  std::vector<AgentRecord> agents;
  for (;;) {
    const auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return agents;
    if (auto agent = decode_agent(*statement)) agents.push_back(std::move(*agent));
  }
}

// Deletes by id alone, whichever process wrote the row. Where another listener may have registered
// the same agent meanwhile, unregister_agent_row is the one to use.
std::expected<void, StoreError> unregister_agent(std::string_view agent_id, const fs::path& vellery) {
  auto connection = open_registry(vellery);
  if (!connection) return std::unexpected(connection.error());
  return run_for_agent(*connection, kUnregister, agent_id);
}

std::expected<void, StoreError> unregister_agent_row(std::string_view agent_id, std::uint32_t pid,
                                                     std::string_view address, const fs::path& vellery) {
  // Comparison and removal are one DELETE, so no other writer can come between them. If pid 100
  // registered, pid 200 then replaced the row, and this is called for 100, nothing matches: the
  // row of 200 stays and the call still succeeds.
  auto connection = open_registry(vellery);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(kUnregisterRow);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, agent_id); !bound) return bound;
  // Widened to the signed 64-bit integer that SQLite stores, which holds every 32-bit pid
  // unchanged.
  if (auto bound = statement->bind(2, static_cast<std::int64_t>(pid)); !bound) return bound;
  if (auto bound = statement->bind(3, address); !bound) return bound;
  return statement->run();
}

}  // namespace vell
