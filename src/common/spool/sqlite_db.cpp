#include "common/spool/sqlite_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "common/platform/fs.hpp"
#include "common/text/utf8.hpp"
#include "common/vellery/layout.hpp"

namespace vell::sqlite {

namespace {

StoreError error_of(sqlite3* db) { return StoreError{sqlite3_errmsg(db)}; }

constexpr int kBusyTimeoutMs = 5000;

SyncFault g_sync_fault = nullptr;

// A store's files are private and never links. The database file is
// created with private rights before SQLite opens it, since SQLite gives its
// log and shared-memory files the rights of the database; SQLite itself
// would follow a link at any of the three names and write where it leads.
std::expected<void, StoreError> prepare_store_files(const std::filesystem::path& file) {
  if (auto made = platform::create_private_file(file); !made) {
    return std::unexpected(StoreError{fmt::format("{}: {}", path_to_utf8(file), made.error())});
  }
  for (const auto& beside : {write_ahead_log_path(file), shared_memory_path(file)}) {
    if (platform::path_exists(beside) && !platform::is_regular_file(beside)) {
      return std::unexpected(StoreError{fmt::format("{} is not a regular file", path_to_utf8(beside))});
    }
  }
  return {};
}

// The write-ahead-log hook of a store connection, called after each commit
// with the number of frames in the log (it replaces SQLite's own
// auto-checkpoint, which would checkpoint only at 1000 frames and never
// shorten the file). A TRUNCATE checkpoint copies the log into the database,
// syncs the database, and truncates the log to zero bytes, so that the next
// connection has nothing to read back. It must not wait for others: the
// commit is done, and a reader elsewhere would hold the caller for up to
// the busy timeout. A checkpoint that meets one copies what it can and the
// next commit tries again.
void checkpoint_now(sqlite3* db, const char* schema) {
  sqlite3_busy_timeout(db, 0);
  (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

int checkpoint_when_long(void*, sqlite3* db, const char* schema, int frames) {
  if (frames >= kWalCheckpointFrames) checkpoint_now(db, schema);
  return SQLITE_OK;
}

// The hook of a connection whose checkpoints are deferred: it only notes
// how long the log is.
int note_log_length(void* frames, sqlite3*, const char*, int length) {
  *static_cast<int*>(frames) = length;
  return SQLITE_OK;
}

// Puts the database in WAL mode, a no-op once it is. The first connection
// to a new file converts it, holding a write lock for a moment; one that
// finds the file unconverted meanwhile must take that lock from within a
// read transaction, where SQLite fails with SQLITE_BUSY at once instead of
// calling the busy handler. So the conversion is retried here, within the
// same time budget.
std::expected<void, StoreError> use_wal_mode(sqlite3* db) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if ((rc & 0xff) != SQLITE_BUSY || steady_clock::now() >= deadline) return std::unexpected(error_of(db));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// SQLite gives each connection's page cache a first block of 20 pages
// (some 90 KiB, every page of it written to chain the free slots) at its
// first read. The stores' connections live for one operation and read a
// few pages: without the block, each page is allocated when it is needed.
// Process-wide, so set once before the library's initialisation (the first
// open); later it could no longer be changed, and the default stays.
//
// Nothing here asks SQLite how much memory it holds, so it keeps no count:
// counting takes a process-wide mutex around every allocation and free,
// which were some 580 lock pairs in one sender's registry lookup.
void configure_library_once() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

// Statement ------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

StoreError Statement::error() const { return error_of(db_); }

std::expected<void, StoreError> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<void, StoreError> Statement::bind(int index, std::string_view text) {
  // An empty view may have no data pointer, and SQLite binds a null pointer
  // as NULL rather than as the empty text.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(statement_, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

std::expected<void, StoreError> Statement::bind_unowned(int index, std::string_view text) {
  const char* bytes = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(statement_, index, bytes, text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

std::expected<bool, StoreError> Statement::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return std::unexpected(error());
  }
}

std::expected<void, StoreError> Statement::run() {
  for (;;) {
    const auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// The outcome of the previous run was reported by its last step.
void Statement::reset() { (void)sqlite3_reset(statement_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::column_text(int column) const { return std::string(column_view(column)); }

std::string_view Statement::column_view(int column) const {
  // The pointer first, then the size, as SQLite asks: the size refers to the
  // form of the value that was last requested.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

// Connection -----------------------------------------------------------------

std::expected<Connection, StoreError> Connection::open(const std::filesystem::path& file) {
  std::error_code failure;
  const std::filesystem::path absolute = std::filesystem::absolute(file, failure);
  if (failure) return std::unexpected(StoreError{failure.message()});

  configure_library_once();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path_to_utf8(absolute).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error = db != nullptr ? error_of(db) : StoreError{sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), logged_frames_(std::move(other.logged_frames_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    logged_frames_ = std::move(other.logged_frames_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::expected<Statement, StoreError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(error_of(db_));
  }
  return Statement(statement, db_);
}

std::expected<void, StoreError> Connection::execute(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(error_of(db_));
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void Connection::defer_checkpoints() {
  if (!logged_frames_) logged_frames_ = std::make_unique<int>(0);
  sqlite3_wal_hook(db_, note_log_length, logged_frames_.get());
}

void Connection::checkpoint_if_long() {
  if (!logged_frames_ || *logged_frames_ < kWalCheckpointFrames) return;
  checkpoint_now(db_, "main");
  *logged_frames_ = 0;
}

void inject_sync_faults(SyncFault fault) { g_sync_fault = fault; }

std::expected<void, StoreError> Connection::sync_log() {
  if (g_sync_fault != nullptr && g_sync_fault())
    return std::unexpected(StoreError{sqlite3_errstr(SQLITE_IOERR)});
  // The log's file as the pager holds it; a pager without a log gives its
  // rollback journal, which is open only inside a transaction.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) {
      return std::unexpected(error_of(db_));
    }
  }
  if (file == nullptr || file->pMethods == nullptr)
    return std::unexpected(StoreError{"the store is not open"});
  // NORMAL is the level at which SQLite itself syncs a log at a commit.
  if (const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    return std::unexpected(StoreError{sqlite3_errstr(rc)});
  }
  return {};
}

std::expected<Connection, StoreError> open_store(const std::filesystem::path& file) {
  if (auto prepared = prepare_store_files(file); !prepared) return std::unexpected(prepared.error());
  auto connection = Connection::open(file);
  if (!connection) return connection;
  // The busy timeout goes first: even a database already in WAL mode must be
  // read to learn so, and a concurrent connection that is closing holds the
  // file exclusively for a moment while it checkpoints. Without the timeout
  // the journal-mode pragma would fail at once with "database is locked".
  // On failure the connection is closed as it goes out of scope. (The call
  // is what the pragma of the same name runs, without a statement to parse.)
  if (sqlite3_busy_timeout(connection->db_, kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(error_of(connection->db_));
  }
  if (auto done = use_wal_mode(connection->db_); !done) return std::unexpected(done.error());
  // No checkpoint at close; the hook keeps the log short (see the header).
  // A library without the option checkpoints at close as before.
  sqlite3_db_config(connection->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_hook(connection->db_, checkpoint_when_long, nullptr);
  return connection;
}

// WriteTransaction -----------------------------------------------------------

std::expected<WriteTransaction, StoreError> WriteTransaction::begin(Connection& connection) {
  if (auto done = connection.execute("BEGIN IMMEDIATE"); !done) return std::unexpected(done.error());
  return WriteTransaction(connection);
}

WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

WriteTransaction::~WriteTransaction() {
  // Nothing to report to: a failed rollback still ends the transaction when
  // the connection closes.
  if (connection_ != nullptr) (void)connection_->execute("ROLLBACK");
}

std::expected<void, StoreError> WriteTransaction::commit() {
  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  if (auto done = connection_->execute("COMMIT"); !done) return std::unexpected(done.error());
  connection_ = nullptr;
  return {};
}

}  // namespace vell::sqlite
