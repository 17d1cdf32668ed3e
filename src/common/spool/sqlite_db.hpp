#pragma once
// A thin RAII layer over SQLite for the stores: a connection, its prepared
// statements, and failures carried as SQLite's own message. Connections are
// opened in multi-thread mode, so each one belongs to a single thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/spool/store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vell::sqlite {

// The storage class of a column value in the current row.
enum class ColumnType { integer, real, text, blob, null };

// One prepared statement; finalized on destruction. Text columns and
// bindings are UTF-8 bytes, taken and given unchanged.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. The text is copied.
  [[nodiscard]] std::expected<void, StoreError> bind(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, StoreError> bind(int index, std::string_view text);
  // Binds the text without a copy of it: it must stay alive and unchanged
  // until the statement is stepped for the last time with this binding.
  // For large values bound right before a step.
  [[nodiscard]] std::expected<void, StoreError> bind_unowned(int index, std::string_view text);

  // True when a row is ready to be read, false when the statement is done.
  [[nodiscard]] std::expected<bool, StoreError> step();
  // Steps until done, discarding any rows.
  [[nodiscard]] std::expected<void, StoreError> run();
  // Makes the statement ready to run again; bindings are kept until rebound.
  void reset();

  // Columns of the current row, numbered from 0.
  [[nodiscard]] ColumnType column_type(int column) const;
  [[nodiscard]] std::int64_t column_int64(int column) const;
  [[nodiscard]] std::string column_text(int column) const;
  // The same bytes without a copy: valid until the next step, reset or
  // other request for this column.
  [[nodiscard]] std::string_view column_view(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* statement, sqlite3* db) : statement_(statement), db_(db) {}
  [[nodiscard]] StoreError error() const;

  sqlite3_stmt* statement_;
  sqlite3* db_;  // not owned: the connection outlives its statements
};

// One connection; closed on destruction. Statements must be destroyed
// before their connection.
class Connection {
 public:
  // Opens (creating when missing) the database file for reading and
  // writing. The path is made absolute first, so that with URI names
  // enabled a relative name that begins with "file:" is still a file name.
  [[nodiscard]] static std::expected<Connection, StoreError> open(const std::filesystem::path& file);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] std::expected<Statement, StoreError> prepare(std::string_view sql);
  // Runs one or more statements that take no parameters.
  [[nodiscard]] std::expected<void, StoreError> execute(const std::string& sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const;
  // The rowid of the most recent successful INSERT on this connection.
  [[nodiscard]] std::int64_t last_insert_rowid() const;

  // For a store connection: the checkpoint that a commit makes once the log
  // is long (see open_store) is left to checkpoint_if_long, so that a
  // connection held open can make it when nothing waits for the commit.
  void defer_checkpoints();
  // Makes the checkpoint that commits left since the last one, if the log
  // they left is kWalCheckpointFrames long or longer.
  void checkpoint_if_long();

  // Makes durable what this connection's commits left unsynced (a commit
  // at synchronous=NORMAL writes its log without syncing it): one sync of
  // the log as this connection holds it open, which takes along every
  // commit written to that file before, whoever made it. A connection
  // that holds no log open syncs its database file instead: without a
  // log, a commit writes the database itself.
  [[nodiscard]] std::expected<void, StoreError> sync_log();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close() noexcept;
  friend std::expected<Connection, StoreError> open_store(const std::filesystem::path& file);

  sqlite3* db_;
  // The log's length after the last commit, while checkpoints are deferred
  // (the hook's own copy: its address stays when the connection moves).
  std::unique_ptr<int> logged_frames_;
};

// A disk that fails to sync, for tests: while installed, the predicate is
// asked before each sync_log, and the sync fails when it says so. Nothing
// is installed by default; not for concurrent use.
using SyncFault = bool (*)();
void inject_sync_faults(SyncFault fault);

// How many frames the write-ahead log of a store may hold after a commit
// before that commit's connection checkpoints it and truncates it to zero
// bytes (see open_store).
inline constexpr int kWalCheckpointFrames = 32;

// Opens a store database the way every store of this system shares one:
// write-ahead logging, and a 5000 ms wait for locks held by others.
//
// Closing such a connection does not checkpoint. SQLite's default, when
// the last connection to a file closes, is to copy the whole log into the
// database, sync it and delete the log, which costs every operation of
// these one-connection-per-call stores a sync and the re-creation of the
// log and its index. Instead the log stays: what it holds is already on
// disk (a commit syncs it, synchronous=FULL, unless its caller left that to
// a later sync_log, which any connection to the file can make), and the
// next connection, in this process or another, reads it as SQLite always
// does after a crash. The log is kept short instead: a commit that leaves it at
// kWalCheckpointFrames frames or more checkpoints it and truncates it to
// zero bytes, without waiting for other connections (a checkpoint that
// meets one leaves the rest to a later commit). The file format is the same.
[[nodiscard]] std::expected<Connection, StoreError> open_store(const std::filesystem::path& file);

// An open write transaction, begun with BEGIN IMMEDIATE so that the write
// lock is taken up front: a transaction that reads and only later asks for
// the lock can fail at once under contention, whatever the busy timeout.
// Rolled back on destruction unless committed.
class WriteTransaction {
 public:
  [[nodiscard]] static std::expected<WriteTransaction, StoreError> begin(Connection& connection);

  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  [[nodiscard]] std::expected<void, StoreError> commit();

 private:
  explicit WriteTransaction(Connection& connection) : connection_(&connection) {}

  Connection* connection_;  // null once committed, rolled back or moved from
};

}  // namespace vell::sqlite
