#include "common/spool/spool.hpp"

#include <fmt/format.h>

#include <limits>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/platform/fs.hpp"
#include "common/spool/spool_rows.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/vellery/agent_id.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "common/vellery/markers.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

// SQLite keeps this text in sqlite_master, so it is part of the file format.
constexpr const char* kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

constexpr const char* kAddDelivered = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

constexpr std::string_view kPurgeExpired =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kCountDeliverable =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kSelectDeliverable =
    "SELECT id, from_id, body FROM messages WHERE id > ?1 AND delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body FROM messages WHERE id > ?1 AND delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectPendingUnexpired =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC";
constexpr std::string_view kSelectPendingWithTimes =
    "SELECT id, from_id, body, created_at FROM messages WHERE id > ?1 AND delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectWaiting =
    "SELECT id, from_id, body, created_at, ttl_seconds, deferred FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC";
// OR FAIL: a statement that may change many rows and could abort half-way
// makes SQLite keep a statement journal in a temporary file, one per
// statement. The marks never fail half-way but through a trigger, and a
// failed mark rolls back its whole transaction anyway.
constexpr std::string_view kMarkDeliveredRun =
    "UPDATE OR FAIL messages SET delivered = 1 WHERE id BETWEEN ?1 AND ?2";
constexpr std::string_view kLastId = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr std::string_view kBodiesAfter = "SELECT body FROM messages WHERE id > ?1 AND from_id = ?2";

// The firing intent a batch keeps beside its rows: one row at most. Only
// spools that a listener has fired a batch into hold this table.
constexpr const char* kCreateFiringIntent =
    "CREATE TABLE IF NOT EXISTS firing_intent (slot INTEGER PRIMARY KEY CHECK (slot = 1), intent TEXT NOT "
    "NULL)";
constexpr std::string_view kKeepIntent = "INSERT OR REPLACE INTO firing_intent (slot, intent) VALUES (1, ?1)";
constexpr std::string_view kHasIntentTable =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'firing_intent'";
constexpr std::string_view kKeptIntent = "SELECT intent FROM firing_intent WHERE slot = 1";
constexpr const char* kClearIntent = "DELETE FROM firing_intent";

std::int64_t now() { return static_cast<std::int64_t>(now_secs()); }

// The agent's spool file, its directory made when missing; refused when
// that directory is unfit to hold it.
std::expected<fs::path, StoreError> spool_file_of(std::string_view agent_id, const fs::path& vellery) {
  // The id becomes a path component, so it is checked before any path is formed.
  if (!valid_agent_id(agent_id)) return std::unexpected(StoreError{"invalid agent id"});
  const fs::path agent_directory = agent_path(vellery, agent_id);
  if (!platform::path_exists(agent_directory)) {
    if (auto created = platform::make_directories(agent_directory); !created) {
      return std::unexpected(StoreError{std::move(created.error())});
    }
  }
  if (auto refusal = directory_refusal(agent_directory)) {
    return std::unexpected(
        StoreError{fmt::format("Refusing to use {}: {}", display_path(agent_directory), *refusal)});
  }
  return spool_path(agent_directory);
}

// The integer a pragma reads, on this connection.
std::expected<std::int64_t, StoreError> pragma_integer(sqlite::Connection& connection,
                                                       std::string_view pragma) {
  auto query = connection.prepare(pragma);
  if (!query) return std::unexpected(query.error());
  const auto row = query->step();
  if (!row) return std::unexpected(row.error());
  return *row ? query->column_int64(0) : 0;
}

// No spool file yet, or one that no connection has written to.
bool no_spool_yet(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? !platform::path_exists(file) : size == 0;
}

// Runs `operation` with the pragma's current value, which it may change,
// and puts that value back after it, whatever the operation's outcome; a
// failure to put it back is the result then.
template <typename Operation>
auto keeping_pragma(sqlite::Connection& connection, std::string_view pragma, Operation operation)
    -> decltype(operation(std::int64_t{})) {
  const auto value = pragma_integer(connection, fmt::format("PRAGMA {}", pragma));
  if (!value) return std::unexpected(value.error());
  auto done = operation(*value);
  if (auto restored = connection.execute(fmt::format("PRAGMA {}={}", pragma, *value)); !restored)
    return std::unexpected(restored.error());
  return done;
}

// A new spool's table is made in a commit that is not synced. A power loss
// can cost nothing but the table itself, which the next open makes again:
// in WAL mode a commit that is not synced is lost or kept whole, and the
// first synced commit after it (the first row stored) syncs the log up to
// its end, table and all.
std::expected<void, StoreError> create_tables_unsynced(sqlite::Connection& connection) {
  return keeping_pragma(connection, "synchronous", [&](std::int64_t) -> std::expected<void, StoreError> {
    if (auto unsynced = connection.execute("PRAGMA synchronous=NORMAL"); !unsynced) return unsynced;
    return connection.execute(kCreateMessages);
  });
}

std::expected<sqlite::Connection, StoreError> open_spool_file(const fs::path& file) {
  const bool first = no_spool_yet(file);
  auto connection = sqlite::open_store(file);
  if (!connection) return connection;
  // A new file gains its table with every column.
  if (first) {
    if (auto done = create_tables_unsynced(*connection); !done) return std::unexpected(done.error());
    return connection;
  }
  if (auto done = connection->execute(kCreateMessages); !done) return std::unexpected(done.error());
  // Files from before these columns gain them here. On every other open the
  // column exists already and the statement fails, which is expected.
  (void)connection->execute(kAddDelivered);
  (void)connection->execute(kAddDeferred);
  return connection;
}

std::expected<sqlite::Connection, StoreError> open_spool(std::string_view agent_id, const fs::path& vellery) {
  auto file = spool_file_of(agent_id, vellery);
  if (!file) return std::unexpected(std::move(file.error()));
  return open_spool_file(*file);
}

// Deletes the expired rows, delivered or not; returns how many went.
std::expected<std::int64_t, StoreError> purge_expired(sqlite::Connection& connection) {
  auto statement = connection.prepare(kPurgeExpired);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, now()); !bound) return std::unexpected(bound.error());
  if (auto done = statement->run(); !done) return std::unexpected(done.error());
  return connection.changes();
}

struct PendingRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

// Looked at in place: a row's texts are copied once, when taken.
bool is_utf8_text(const sqlite::Statement& row, int column) {
  return row.column_type(column) == sqlite::ColumnType::text && valid_utf8(row.column_view(column));
}

// A row as the statement holds it, until its next step.
struct RowView {
  std::int64_t id = 0;
  std::string_view from_id;
  std::string_view body;
  std::int64_t created_at = 0;
};

// The current row of a query over (id, from_id, body[, created_at]), or
// nothing when a value is not of the kind the format prescribes.
std::optional<RowView> view_row(const sqlite::Statement& row, bool with_created_at) {
  if (row.column_type(0) != sqlite::ColumnType::integer) return std::nullopt;
  if (!is_utf8_text(row, 1) || !is_utf8_text(row, 2)) return std::nullopt;
  if (with_created_at && row.column_type(3) != sqlite::ColumnType::integer) return std::nullopt;
  return RowView{
      .id = row.column_int64(0),
      .from_id = row.column_view(1),
      .body = row.column_view(2),
      .created_at = with_created_at ? row.column_int64(3) : 0,
  };
}

std::optional<PendingRow> decode_row(const sqlite::Statement& row, bool with_created_at) {
  const auto view = view_row(row, with_created_at);
  if (!view) return std::nullopt;
  return PendingRow{.id = view->id,
                    .from_id = std::string(view->from_id),
                    .body = std::string(view->body),
                    .created_at = view->created_at};
}

// Hands every readable row of `query` to `take`, in its order, and counts
// them. Unreadable rows are left out (and so stay pending); a step that
// fails ends the list without an error, since the rows read so far are
// still sound. Stops once the bodies read reach `limit.max_bytes` (at least
// one row is read) and at the first row above `limit.up_to_id`. `take`
// sees each row in place and copies what it keeps.
template <typename Take>
std::expected<std::size_t, StoreError> read_pending(sqlite::Connection& connection, std::string_view query,
                                                    bool with_created_at, const DrainLimit& limit,
                                                    Take take) {
  auto statement = connection.prepare(query);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, limit.after_id); !bound) return std::unexpected(bound.error());
  std::size_t taken = 0;
  std::size_t bytes = 0;
  while (taken == 0 || bytes < limit.max_bytes) {
    const auto row = statement->step();
    // A step that fails on the first row (SQLite out of memory for a large
    // body, say) is the drain's error: it must not pass for an empty spool.
    if (!row && taken == 0) return std::unexpected(row.error());
    if (!row || !*row) return taken;
    if (statement->column_type(0) == sqlite::ColumnType::integer &&
        statement->column_int64(0) > limit.up_to_id) {
      return taken;
    }
    if (const auto view = view_row(*statement, with_created_at)) {
      bytes += view->body.size() + view->from_id.size();
      take(*view);
      ++taken;
    }
  }
  return taken;
}

// Marks the rows of `ids` delivered with one statement for each run of
// consecutive ids. A batch drained in id order is mostly a single run, and
// one statement over a run costs a small part of one statement per row. A
// run spans only ids that were given, so no other row is touched.
std::expected<void, StoreError> mark_runs(sqlite::Connection& connection, std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto update = connection.prepare(kMarkDeliveredRun);
  if (!update) return std::unexpected(update.error());
  for (std::size_t begin = 0; begin < ids.size();) {
    std::size_t end = begin + 1;
    while (end < ids.size() && ids[end - 1] < std::numeric_limits<std::int64_t>::max() &&
           ids[end] == ids[end - 1] + 1) {
      ++end;
    }
    update->reset();
    for (auto bound : {update->bind(1, ids[begin]), update->bind(2, ids[end - 1])}) {
      if (!bound) return std::unexpected(bound.error());
    }
    if (auto done = update->run(); !done) return std::unexpected(done.error());
    begin = end;
  }
  return {};
}

// The shape shared by the drains: purge, read, mark every row read as
// delivered. All of it is one write transaction, so a failure anywhere
// leaves every row pending, and two drainers never hand out one message
// twice. A drain that leaves the marks to its caller (`limit.unmarked`)
// commits the purge and only reads.
template <typename Entry, typename MakeEntry>
std::expected<std::vector<Entry>, StoreError> drain_on(sqlite::Connection& connection, std::string_view query,
                                                       bool with_created_at, const DrainLimit& limit,
                                                       MakeEntry make_entry) {
  // The marks are not synced at the commit (the next synced commit or
  // checkpoint takes them along): the caller prints the messages right
  // after it, and a sync in between is the one long moment in which a
  // killed listener would have taken messages without printing them. A
  // power loss can cost the marks, and so hand a message over twice, but
  // never lose one.
  (void)connection.execute("PRAGMA synchronous=NORMAL");
  auto transaction = sqlite::WriteTransaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (limit.purge) {
    if (auto purged = purge_expired(connection); !purged) return std::unexpected(purged.error());
  }
  // Each row is formed into its entry as it is read: one copy of its texts.
  std::vector<Entry> entries;
  std::vector<std::int64_t> ids;
  auto read = read_pending(connection, query, with_created_at, limit, [&](const RowView& row) {
    entries.push_back(make_entry(row));
    ids.push_back(row.id);
  });
  if (!read) return std::unexpected(read.error());
  if (limit.unmarked != nullptr) {
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    limit.unmarked->insert(limit.unmarked->end(), ids.begin(), ids.end());
    if (limit.last_taken != nullptr && !ids.empty()) *limit.last_taken = ids.back();
    return entries;
  }

  if (auto marked = mark_runs(connection, ids); !marked) return std::unexpected(marked.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  if (limit.last_taken != nullptr && !ids.empty()) *limit.last_taken = ids.back();
  return entries;
}

template <typename Entry, typename MakeEntry>
std::expected<std::vector<Entry>, StoreError> drain_rows(std::string_view agent_id, const fs::path& vellery,
                                                         std::string_view query, bool with_created_at,
                                                         const DrainLimit& limit, MakeEntry make_entry) {
  auto connection = open_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  return drain_on<Entry>(*connection, query, with_created_at, limit, make_entry);
}

// A batch too large for the memory there is fails as a whole: the
// transaction rolls back and every row stays pending.
template <typename Entry, typename MakeEntry>
std::expected<std::vector<Entry>, StoreError> drain(std::string_view agent_id, const fs::path& vellery,
                                                    std::string_view query, bool with_created_at,
                                                    const DrainLimit& limit, MakeEntry make_entry) {
  try {
    return drain_rows<Entry>(agent_id, vellery, query, with_created_at, limit, make_entry);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StoreError{"out of memory"});
  }
}

// Formed straight from the row as read: a drain holds one copy of each message.
std::string delivery_text_of(const RowView& row) { return delivery_text(row.from_id, row.body); }

DrainedMessage drained_message_of(const RowView& row) {
  return DrainedMessage{
      .from_id = std::string(row.from_id), .body = std::string(row.body), .created_at = row.created_at};
}

std::expected<void, StoreError> run_insert(sqlite::Statement& insert, std::string_view from_id,
                                           std::string_view body, std::int64_t created_at) {
  insert.reset();
  // The sender and the body, up to a whole frame, are run from the caller's
  // buffers: no copy of either (a start-up's batch inserts thousands). Both
  // are bound again before every run.
  for (auto bound : {insert.bind_unowned(1, from_id), insert.bind_unowned(2, body),
                     insert.bind(3, created_at), insert.bind(4, std::int64_t{0})}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return insert.run();
}

std::expected<std::int64_t, StoreError> synchronous_level(sqlite::Connection& connection) {
  return pragma_integer(connection, "PRAGMA synchronous");
}

}  // namespace

// The statement and the transaction refer to the connection, so they live
// together at one address; members are destroyed in reverse order. The
// connection is the batch's own, or held by a SpoolConnection.
struct SpoolBatch::Open {
  std::string agent_id;
  std::optional<sqlite::Connection> own;
  sqlite::Connection* connection = nullptr;
  SpoolConnection* held = nullptr;  // dropped unless the batch commits
  bool committed = false;
  std::optional<sqlite::WriteTransaction> transaction;
  std::optional<sqlite::Statement> insert;
  std::int64_t last_id = 0;
  // The connection's level, put back after the commit of a batch that
  // commits unsynced (SQLite takes a new level only outside a transaction).
  // One that does not commit drops the connection, and its level with it.
  std::optional<std::int64_t> synchronous;

  ~Open() {
    insert.reset();
    transaction.reset();
    if (held != nullptr && !committed) held->close();
  }

  // A level that cannot be put back would leave later stores unsynced: the
  // connection goes, and the next use opens one at the default level.
  void restore_synchronous() {
    if (!synchronous) return;
    const auto restored = connection->execute(fmt::format("PRAGMA synchronous={}", *synchronous));
    synchronous.reset();
    if (!restored && held != nullptr) committed = false;
  }
};

SpoolBatch::SpoolBatch(std::unique_ptr<Open> open) : open_(std::move(open)) {}
SpoolBatch::SpoolBatch(SpoolBatch&&) noexcept = default;
SpoolBatch& SpoolBatch::operator=(SpoolBatch&&) noexcept = default;
SpoolBatch::~SpoolBatch() = default;

std::expected<void, StoreError> SpoolBatch::start(Open& open) {
  auto transaction = sqlite::WriteTransaction::begin(*open.connection);
  if (!transaction) return std::unexpected(transaction.error());
  open.transaction.emplace(std::move(*transaction));
  auto last = open.connection->prepare(kLastId);
  if (!last) return std::unexpected(last.error());
  const auto row = last->step();
  if (!row) return std::unexpected(row.error());
  open.last_id = *row ? last->column_int64(0) : 0;
  auto insert = open.connection->prepare(kInsert);
  if (!insert) return std::unexpected(insert.error());
  open.insert.emplace(std::move(*insert));
  return {};
}

std::expected<SpoolBatch, StoreError> SpoolBatch::begin(std::string_view agent_id, const fs::path& vellery) {
  auto connection = open_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  auto open = std::make_unique<Open>();
  open->agent_id = std::string(agent_id);
  open->own.emplace(std::move(*connection));
  open->connection = &*open->own;
  if (auto started = start(*open); !started) return std::unexpected(std::move(started.error()));
  return SpoolBatch(std::move(open));
}

std::expected<SpoolBatch, StoreError> SpoolBatch::begin(SpoolConnection& spool, const fs::path& vellery,
                                                        BatchCommit commit_level) {
  auto connection = spool.use(vellery);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto open = std::make_unique<Open>();
  open->agent_id = spool.agent_id();
  open->connection = *connection;
  open->held = &spool;
  if (commit_level == BatchCommit::unsynced) {
    auto level = synchronous_level(**connection);
    if (!level) return std::unexpected(std::move(level.error()));
    open->synchronous = *level;
    if (auto unsynced = open->connection->execute("PRAGMA synchronous=NORMAL"); !unsynced)
      return std::unexpected(std::move(unsynced.error()));
  }
  if (auto started = start(*open); !started) return std::unexpected(std::move(started.error()));
  return SpoolBatch(std::move(open));
}

std::int64_t SpoolBatch::last_id() const { return open_->last_id; }

std::expected<void, StoreError> SpoolBatch::insert(std::string_view from_id, std::string_view body) {
  return run_insert(*open_->insert, from_id, body, now());
}

std::expected<void, StoreError> SpoolBatch::keep_intent(std::string_view text) {
  if (auto created = open_->connection->execute(kCreateFiringIntent); !created) return created;
  auto keep = open_->connection->prepare(kKeepIntent);
  if (!keep) return std::unexpected(keep.error());
  if (auto bound = keep->bind_unowned(1, text); !bound) return bound;
  return keep->run();
}

std::expected<void, StoreError> SpoolBatch::commit() {
  open_->insert.reset();
  if (auto committed = open_->transaction->commit(); !committed) return committed;
  open_->committed = true;
  open_->restore_synchronous();
  set_has_messages(open_->agent_id);
  return {};
}

// SpoolConnection ------------------------------------------------------------

namespace {

bool same_file(const platform::FileStamp& a, const platform::FileStamp& b) {
  return a.volume == b.volume && a.identity == b.identity;
}

// The stamp of the regular file at `path`; nothing for a link, a missing
// file or anything else.
std::optional<platform::FileStamp> regular_file_stamp(const fs::path& path) {
  if (!platform::is_regular_file(path)) return std::nullopt;
  return platform::file_stamp(path);
}

}  // namespace

struct SpoolConnection::Held {
  fs::path file;
  // The spool file and its log as found right after the open; nothing when
  // they could not be looked at, and then the connection serves one use.
  std::optional<platform::FileStamp> database;
  std::optional<platform::FileStamp> log;
  sqlite::Connection connection;

  // Whether the files at the spool's paths are still the ones this
  // connection reads and writes.
  [[nodiscard]] bool still_at(const fs::path& path) const {
    if (path != file || !database || !log) return false;
    const auto database_now = regular_file_stamp(file);
    if (!database_now || !same_file(*database_now, *database)) return false;
    const auto log_now = regular_file_stamp(write_ahead_log_path(file));
    return log_now && same_file(*log_now, *log);
  }
};

SpoolConnection::SpoolConnection(std::string agent_id) : agent_id_(std::move(agent_id)) {}
SpoolConnection::SpoolConnection(SpoolConnection&&) noexcept = default;
SpoolConnection& SpoolConnection::operator=(SpoolConnection&&) noexcept = default;
SpoolConnection::~SpoolConnection() = default;

// The checkpoint that its commits left goes first: no other connection
// makes it for them before its own next commit.
void SpoolConnection::close() {
  if (!held_) return;
  held_->connection.checkpoint_if_long();
  held_.reset();
}

void SpoolConnection::rest() {
  if (!held_) return;
  if (platform::open_files_pin_names()) {
    close();
  } else {
    held_->connection.checkpoint_if_long();
  }
}

std::expected<sqlite::Connection*, StoreError> SpoolConnection::use(const fs::path& vellery) {
  auto file = spool_file_of(agent_id_, vellery);
  if (!file) {
    close();
    return std::unexpected(std::move(file.error()));
  }
  if (held_ && held_->still_at(*file)) return &held_->connection;
  close();
  auto connection = open_spool_file(*file);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Looked at after the open, which leaves the log in place (it is never
  // deleted, only truncated). A file replaced in between shows as a change
  // at the next use, and the connection is opened again.
  held_ = std::make_unique<Held>(Held{.file = *file,
                                      .database = regular_file_stamp(*file),
                                      .log = regular_file_stamp(write_ahead_log_path(*file)),
                                      .connection = std::move(*connection)});
  held_->connection.defer_checkpoints();
  return &held_->connection;
}

std::expected<void, StoreError> SpoolConnection::sync_log(const fs::path& vellery) {
  sqlite::Connection* connection = held_ ? &held_->connection : nullptr;
  if (connection == nullptr) {
    auto opened = use(vellery);
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection = *opened;
  }
  auto synced = connection->sync_log();
  if (!synced) close();
  return synced;
}

namespace {

std::expected<std::vector<bool>, StoreError> stored_after_on(sqlite::Connection& connection,
                                                             std::string_view from_id, std::int64_t after_id,
                                                             std::span<const std::string> bodies) {
  auto query = connection.prepare(kBodiesAfter);
  if (!query) return std::unexpected(query.error());
  if (auto bound = query->bind(1, after_id); !bound) return std::unexpected(bound.error());
  if (auto bound = query->bind(2, from_id); !bound) return std::unexpected(bound.error());
  // Rows are compared as they come, never kept.
  std::unordered_map<std::string_view, std::size_t> found;
  for (const auto& body : bodies) found.try_emplace(body, 0);
  for (;;) {
    const auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (query->column_type(0) != sqlite::ColumnType::text) continue;
    const auto match = found.find(query->column_text(0));
    if (match != found.end()) ++match->second;
  }
  std::vector<bool> stored;
  stored.reserve(bodies.size());
  for (const auto& body : bodies) {
    auto& left = found.at(body);
    stored.push_back(left > 0);
    if (left > 0) --left;
  }
  return stored;
}

// An operation on the held connection; one that fails drops it.
template <typename Operation>
auto on_held(SpoolConnection& spool, const fs::path& vellery, Operation operation)
    -> decltype(operation(std::declval<sqlite::Connection&>())) {
  auto connection = spool.use(vellery);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto done = operation(**connection);
  if (!done) spool.close();
  return done;
}

// An operation on the held connection that leaves its commit unsynced
// (the drains, the marks); that must not carry over to the stores the
// connection makes next, so the level is put back after it.
template <typename Operation>
auto with_commits_unsynced(SpoolConnection& spool, const fs::path& vellery, Operation operation)
    -> decltype(operation(std::declval<sqlite::Connection&>())) {
  using Result = decltype(operation(std::declval<sqlite::Connection&>()));
  return on_held(spool, vellery, [&](sqlite::Connection& connection) -> Result {
    return keeping_pragma(connection, "synchronous", [&](std::int64_t) { return operation(connection); });
  });
}

template <typename Entry, typename MakeEntry>
std::expected<std::vector<Entry>, StoreError> drain_held(SpoolConnection& spool, const fs::path& vellery,
                                                         std::string_view query, bool with_created_at,
                                                         const DrainLimit& limit, MakeEntry make_entry) {
  try {
    return with_commits_unsynced(spool, vellery, [&](sqlite::Connection& connection) {
      return drain_on<Entry>(connection, query, with_created_at, limit, make_entry);
    });
  } catch (const std::bad_alloc&) {
    spool.close();
    return std::unexpected(StoreError{"out of memory"});
  }
}

}  // namespace

std::expected<std::vector<std::string>, StoreError> drain_deliverable(SpoolConnection& spool,
                                                                      const fs::path& vellery,
                                                                      const DrainLimit& limit) {
  return drain_held<std::string>(spool, vellery, kSelectDeliverable, false, limit, delivery_text_of);
}

std::expected<std::vector<std::string>, StoreError> drain_all(SpoolConnection& spool, const fs::path& vellery,
                                                              const DrainLimit& limit) {
  return drain_held<std::string>(spool, vellery, kSelectPending, false, limit, delivery_text_of);
}

namespace {

std::expected<std::optional<std::string>, StoreError> kept_intent_on(sqlite::Connection& connection) {
  // Looked up first, so that reading a spool never adds the table to it.
  auto table = connection.prepare(kHasIntentTable);
  if (!table) return std::unexpected(table.error());
  const auto exists = table->step();
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<std::string>();
  auto kept = connection.prepare(kKeptIntent);
  if (!kept) return std::unexpected(kept.error());
  const auto row = kept->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || kept->column_type(0) != sqlite::ColumnType::text) return std::optional<std::string>();
  return std::optional<std::string>(kept->column_text(0));
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> kept_intent(SpoolConnection& spool,
                                                                  const fs::path& vellery) {
  return on_held(spool, vellery, kept_intent_on);
}

namespace {

// The intent repeats what the rows of its batch hold (the alarms' messages
// and bodies), so the pages it leaves need not be overwritten. A library
// that zeroes deleted content (secure_delete on) would otherwise write each
// of its overflow pages to the log once more: some 150 pages for a firing
// of 10,000 alarms. FAST still zeroes what lies in pages written anyway.
// The connection's own setting is put back for what it deletes next.
std::expected<void, StoreError> delete_intent_row(sqlite::Connection& connection) {
  constexpr std::int64_t kSecureDeleteOn = 1;
  return keeping_pragma(connection, "secure_delete",
                        [&](std::int64_t secure) -> std::expected<void, StoreError> {
                          if (secure == kSecureDeleteOn) {
                            if (auto fast = connection.execute("PRAGMA secure_delete=FAST"); !fast)
                              return fast;
                          }
                          return connection.execute(kClearIntent);
                        });
}

}  // namespace

std::expected<void, StoreError> clear_kept_intent(SpoolConnection& spool, const fs::path& vellery) {
  return with_commits_unsynced(spool, vellery, [](sqlite::Connection& connection) {
    (void)connection.execute("PRAGMA synchronous=NORMAL");
    return delete_intent_row(connection);
  });
}

std::expected<std::vector<bool>, StoreError> stored_after(std::string_view agent_id, std::string_view from_id,
                                                          std::int64_t after_id,
                                                          std::span<const std::string> bodies,
                                                          const fs::path& vellery) {
  auto connection = open_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  return stored_after_on(*connection, from_id, after_id, bodies);
}

std::expected<std::vector<bool>, StoreError> stored_after(SpoolConnection& spool, std::string_view from_id,
                                                          std::int64_t after_id,
                                                          std::span<const std::string> bodies,
                                                          const fs::path& vellery) {
  return on_held(spool, vellery, [&](sqlite::Connection& connection) {
    return stored_after_on(connection, from_id, after_id, bodies);
  });
}

std::expected<void, StoreError> spool_message(SpoolConnection& spool, std::string_view from_id,
                                              std::string_view body, const fs::path& vellery) {
  auto stored = on_held(spool, vellery, [&](sqlite::Connection& connection) {
    return spool_rows::insert(connection, from_id, body);
  });
  if (stored) set_has_messages(spool.agent_id());
  return stored;
}

std::expected<std::int64_t, StoreError> count_deliverable(SpoolConnection& spool, const fs::path& vellery) {
  return on_held(spool, vellery,
                 [](sqlite::Connection& connection) { return spool_rows::count_deliverable(connection); });
}

std::string delivery_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string text = "__REPLY_TO__:";
  text.append(from_id).append("\n").append(body);
  return text;
}

std::expected<void, StoreError> spool_message(std::string_view agent_id, std::string_view from_id,
                                              std::string_view body, const fs::path& vellery) {
  auto connection = open_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  if (auto done = spool_rows::insert(*connection, from_id, body); !done) return done;
  set_has_messages(agent_id);
  return {};
}

std::expected<std::int64_t, StoreError> count_deliverable(std::string_view agent_id,
                                                          const fs::path& vellery) {
  auto connection = open_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  return spool_rows::count_deliverable(*connection);
}

std::expected<std::vector<std::string>, StoreError> drain_deliverable(std::string_view agent_id,
                                                                      const fs::path& vellery,
                                                                      const DrainLimit& limit) {
  return drain<std::string>(agent_id, vellery, kSelectDeliverable, false, limit, delivery_text_of);
}

std::expected<std::vector<std::string>, StoreError> drain_all(std::string_view agent_id,
                                                              const fs::path& vellery,
                                                              const DrainLimit& limit) {
  return drain<std::string>(agent_id, vellery, kSelectPending, false, limit, delivery_text_of);
}

std::expected<std::vector<DrainedMessage>, StoreError> drain_all_with_times(std::string_view agent_id,
                                                                            const fs::path& vellery,
                                                                            const DrainLimit& limit) {
  return drain<DrainedMessage>(agent_id, vellery, kSelectPendingWithTimes, true, limit, drained_message_of);
}

std::expected<std::vector<DrainedMessage>, StoreError> drain_all_with_times(SpoolConnection& spool,
                                                                            const fs::path& vellery,
                                                                            const DrainLimit& limit) {
  return drain_held<DrainedMessage>(spool, vellery, kSelectPendingWithTimes, true, limit, drained_message_of);
}

namespace {

std::expected<PendingSummary, StoreError> summarize_on(sqlite::Connection& connection) {
  auto statement = connection.prepare(kSelectPendingUnexpired);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, now()); !bound) return std::unexpected(bound.error());
  PendingSummary summary;
  std::set<std::string> senders;
  for (;;) {
    const auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // One row at a time, read as a drain reads it: what a drain would skip is not counted.
    const auto decoded = decode_row(*statement, false);
    if (!decoded) continue;
    ++summary.count;
    summary.last_id = decoded->id;
    if (!decoded->from_id.empty()) senders.insert(decoded->from_id);
  }
  summary.senders.assign(senders.begin(), senders.end());
  return summary;
}

}  // namespace

std::expected<PendingSummary, StoreError> summarize_pending(std::string_view agent_id,
                                                            const fs::path& vellery) {
  auto connection = open_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  return summarize_on(*connection);
}

std::expected<PendingSummary, StoreError> summarize_pending(SpoolConnection& spool, const fs::path& vellery) {
  return on_held(spool, vellery, [](sqlite::Connection& connection) { return summarize_on(connection); });
}

std::expected<std::vector<SpoolMessage>, StoreError> list_pending(std::string_view agent_id,
                                                                  const fs::path& vellery) {
  auto connection = open_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  return spool_rows::list_pending(*connection);
}

namespace spool_rows {

std::expected<void, StoreError> insert(sqlite::Connection& connection, std::string_view from_id,
                                       std::string_view body) {
  const std::int64_t created_at = now();
  auto insert = connection.prepare(kInsert);
  if (!insert) return std::unexpected(insert.error());
  return run_insert(*insert, from_id, body, created_at);
}

std::expected<std::int64_t, StoreError> count_deliverable(sqlite::Connection& connection) {
  auto count = connection.prepare(kCountDeliverable);
  if (!count) return std::unexpected(count.error());
  if (auto bound = count->bind(1, now()); !bound) return std::unexpected(bound.error());
  const auto row = count->step();
  if (!row) return std::unexpected(row.error());
  return *row ? count->column_int64(0) : 0;
}

std::expected<std::vector<std::string>, StoreError> drain_deliverable(sqlite::Connection& connection) {
  return drain_on<std::string>(connection, kSelectDeliverable, false, DrainLimit{}, delivery_text_of);
}

std::expected<std::vector<SpoolMessage>, StoreError> list_pending(sqlite::Connection& connection) {
  if (auto purged = purge_expired(connection); !purged) return std::unexpected(purged.error());
  std::vector<SpoolMessage> messages;
  auto read = read_pending(connection, kSelectPendingWithTimes, true, DrainLimit{}, [&](const RowView& row) {
    messages.push_back(SpoolMessage{.id = row.id,
                                    .from_id = std::string(row.from_id),
                                    .body = std::string(row.body),
                                    .created_at = row.created_at});
  });
  if (!read) return std::unexpected(read.error());
  return messages;
}

}  // namespace spool_rows

std::expected<std::vector<WaitingMessage>, StoreError> list_waiting(std::string_view agent_id,
                                                                    const fs::path& vellery) {
  if (!valid_agent_id(agent_id)) return std::unexpected(StoreError{"invalid agent id"});
  if (!platform::path_exists(spool_path(agent_path(vellery, agent_id)))) return {};
  auto connection = open_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(kSelectWaiting);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, now()); !bound) return std::unexpected(bound.error());
  std::vector<WaitingMessage> messages;
  for (;;) {
    const auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return messages;
    const auto decoded = decode_row(*statement, true);
    if (!decoded || statement->column_type(4) != sqlite::ColumnType::integer ||
        statement->column_type(5) != sqlite::ColumnType::integer)
      continue;
    messages.push_back(WaitingMessage{.id = decoded->id,
                                      .from_id = decoded->from_id,
                                      .body = decoded->body,
                                      .created_at = decoded->created_at,
                                      .ttl_seconds = statement->column_int64(4),
                                      .deferred = statement->column_int64(5) != 0});
  }
}

}  // namespace vell

// ---- The relay's side of the spool

namespace vell {

namespace {

// Only spools that a relay has touched hold this table.
constexpr const char* kCreateRelayedIn =
    "CREATE TABLE IF NOT EXISTS relayed_in (key TEXT PRIMARY KEY, row_id INTEGER NOT NULL, "
    "received_at INTEGER NOT NULL)";
constexpr std::string_view kSelectForRelay =
    "SELECT id, from_id, body, created_at FROM messages AS m WHERE delivered IN (0, 2) AND NOT EXISTS "
    "(SELECT 1 FROM relayed_in AS r WHERE r.row_id = m.id) ORDER BY id ASC LIMIT ?1";
constexpr std::string_view kTakeForRelay = "UPDATE messages SET delivered = 2 WHERE id = ?1";
constexpr std::string_view kMarkRelayed = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 2";
constexpr std::string_view kKnownKey = "SELECT 1 FROM relayed_in WHERE key = ?1";
constexpr std::string_view kInsertKey =
    "INSERT INTO relayed_in (key, row_id, received_at) VALUES (?1, ?2, ?3)";
// A key must outlive every redelivery of its message, which ends with the
// server's acknowledgement, and its row must stay known while the message
// is pending, so that it is never sent on. A week covers both by far.
constexpr std::string_view kForgetOldKeys =
    "DELETE FROM relayed_in WHERE received_at < ?1 AND "
    "row_id NOT IN (SELECT id FROM messages WHERE delivered = 0)";
constexpr std::int64_t kKeyLifetimeSeconds = 7 * 24 * 3600;

std::expected<sqlite::Connection, StoreError> open_relay_spool(std::string_view agent_id,
                                                               const fs::path& vellery) {
  auto connection = open_spool(agent_id, vellery);
  if (!connection) return connection;
  if (auto done = connection->execute(kCreateRelayedIn); !done) return std::unexpected(done.error());
  return connection;
}

// Runs `sql` once for each id.
std::expected<void, StoreError> update_each(sqlite::Connection& connection, std::string_view sql,
                                            std::span<const std::int64_t> ids) {
  auto update = connection.prepare(sql);
  if (!update) return std::unexpected(update.error());
  for (const std::int64_t id : ids) {
    update->reset();
    if (auto bound = update->bind(1, id); !bound) return std::unexpected(bound.error());
    if (auto done = update->run(); !done) return std::unexpected(done.error());
  }
  return {};
}

std::expected<std::vector<SpoolMessage>, StoreError> select_for_relay(sqlite::Connection& connection,
                                                                      std::size_t limit) {
  auto select = connection.prepare(kSelectForRelay);
  if (!select) return std::unexpected(select.error());
  if (auto bound = select->bind(1, static_cast<std::int64_t>(limit)); !bound)
    return std::unexpected(bound.error());
  std::vector<SpoolMessage> messages;
  for (;;) {
    const auto row = select->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return messages;
    if (auto decoded = decode_row(*select, true)) {
      messages.push_back(SpoolMessage{.id = decoded->id,
                                      .from_id = std::move(decoded->from_id),
                                      .body = std::move(decoded->body),
                                      .created_at = decoded->created_at});
    }
  }
}

// Inserts one relayed message unless its key is known; true when inserted.
std::expected<bool, StoreError> insert_relayed(sqlite::Connection& connection, const RelayedMessage& message,
                                               std::int64_t received_at) {
  auto known = connection.prepare(kKnownKey);
  if (!known) return std::unexpected(known.error());
  if (auto bound = known->bind(1, message.key); !bound) return std::unexpected(bound.error());
  const auto found = known->step();
  if (!found) return std::unexpected(found.error());
  if (*found) return false;
  auto insert = connection.prepare(kInsert);
  if (!insert) return std::unexpected(insert.error());
  for (auto bound : {insert->bind(1, message.from_id), insert->bind(2, message.body),
                     insert->bind(3, received_at), insert->bind(4, std::int64_t{0})}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto done = insert->run(); !done) return std::unexpected(done.error());
  auto key = connection.prepare(kInsertKey);
  if (!key) return std::unexpected(key.error());
  for (auto bound :
       {key->bind(1, message.key), key->bind(2, connection.last_insert_rowid()), key->bind(3, received_at)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto done = key->run(); !done) return std::unexpected(done.error());
  return true;
}

std::expected<void, StoreError> forget_old_keys(sqlite::Connection& connection, std::int64_t now_seconds) {
  auto forget = connection.prepare(kForgetOldKeys);
  if (!forget) return std::unexpected(forget.error());
  if (auto bound = forget->bind(1, now_seconds - kKeyLifetimeSeconds); !bound)
    return std::unexpected(bound.error());
  return forget->run();
}

}  // namespace

std::expected<std::vector<SpoolMessage>, StoreError> take_for_relay(std::string_view agent_id,
                                                                    const fs::path& vellery,
                                                                    std::size_t limit) {
  auto connection = open_relay_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = sqlite::WriteTransaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto purged = purge_expired(*connection); !purged) return std::unexpected(purged.error());
  auto messages = select_for_relay(*connection, limit);
  if (!messages) return std::unexpected(messages.error());
  std::vector<std::int64_t> ids;
  for (const auto& message : *messages) ids.push_back(message.id);
  if (auto taken = update_each(*connection, kTakeForRelay, ids); !taken)
    return std::unexpected(taken.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return messages;
}

namespace {

// Not synced at the commit, as the drains' marks: a power loss can cost
// a mark, and so print a message twice, but never lose one.
std::expected<void, StoreError> mark_on(sqlite::Connection& connection, std::span<const std::int64_t> ids) {
  (void)connection.execute("PRAGMA synchronous=NORMAL");
  auto transaction = sqlite::WriteTransaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto marked = mark_runs(connection, ids); !marked) return std::unexpected(marked.error());
  return transaction->commit();
}

}  // namespace

std::expected<void, StoreError> mark_delivered(std::string_view agent_id, const fs::path& vellery,
                                               std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  auto connection = open_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  return mark_on(*connection, ids);
}

std::expected<void, StoreError> mark_delivered(SpoolConnection& spool, const fs::path& vellery,
                                               std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  return with_commits_unsynced(spool, vellery,
                               [&](sqlite::Connection& connection) { return mark_on(connection, ids); });
}

std::expected<void, StoreError> mark_relayed(std::string_view agent_id, const fs::path& vellery,
                                             const std::vector<std::int64_t>& ids) {
  auto connection = open_relay_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = sqlite::WriteTransaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto marked = update_each(*connection, kMarkRelayed, ids); !marked)
    return std::unexpected(marked.error());
  return transaction->commit();
}

std::expected<std::size_t, StoreError> spool_relayed(std::string_view agent_id, const fs::path& vellery,
                                                     const std::vector<RelayedMessage>& messages) {
  auto connection = open_relay_spool(agent_id, vellery);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = sqlite::WriteTransaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  const std::int64_t received_at = now();
  if (auto forgotten = forget_old_keys(*connection, received_at); !forgotten)
    return std::unexpected(forgotten.error());
  std::size_t stored = 0;
  for (const auto& message : messages) {
    auto inserted = insert_relayed(*connection, message, received_at);
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted) ++stored;
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  if (stored > 0) set_has_messages(agent_id);
  return stored;
}

}  // namespace vell
