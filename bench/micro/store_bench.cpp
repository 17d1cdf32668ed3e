// Store costs: each spool and registry operation as the system runs it
// (its own connection, opened and closed inside the call) beside the same
// SQL on one connection kept open for the whole benchmark, opened with the
// pragmas the stores have always used (busy_timeout=5000, journal_mode=WAL)
// and SQLite's defaults otherwise: the same durability (synchronous=FULL,
// so every commit reaches the disk) and SQLite's own auto-checkpoint.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/time/clock.hpp"
#include "common/vellery/home.hpp"
#include "micro/micro.hpp"

namespace vell::bench {

namespace {

namespace fs = std::filesystem;

// The SQL of src/common/spool/spool.cpp and src/common/registry/registry.cpp,
// word for word (they keep it in unnamed namespaces).
constexpr std::string_view kPurgeExpired =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kCountDeliverable =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kSelectDeliverable =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kSelectPendingWithTimes =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";

constexpr std::string_view kBody = "a message body of a typical length, some sixty bytes long....";

std::int64_t now() { return static_cast<std::int64_t>(now_secs()); }

[[noreturn]] void fail(const std::string& what, const StoreError& error) {
  fmt::print(stderr, "{}: {}\n", what, error.display());
  std::abort();
}

template <typename T>
T must(std::expected<T, StoreError> value, const char* what) {
  if (!value) fail(what, value.error());
  return std::move(*value);
}

void must(std::expected<void, StoreError> value, const char* what) {
  if (!value) fail(what, value.error());
}

fs::path spool_file(std::string_view agent) { return vellery_dir() / std::string(agent) / "spool.db"; }

// The kept-open baseline's connection, with the stores' original pragmas.
sqlite::Connection kept_open(const fs::path& file) {
  auto connection = must(sqlite::Connection::open(file), "open");
  must(connection.execute("PRAGMA busy_timeout=5000"), "busy_timeout");
  must(connection.execute("PRAGMA journal_mode=WAL"), "journal_mode");
  return connection;
}

// A spool with exactly `pending` undelivered messages.
void prepare_spool(std::string_view agent, int pending) {
  (void)must(drain_all(agent, vellery_dir()), "drain_all");
  for (int index = 0; index < pending; ++index) {
    must(spool_message(agent, "bench-sender", kBody, vellery_dir()), "spool_message");
  }
}

// The statements of each operation, on a given connection.
void insert_row(sqlite::Connection& connection) {
  auto insert = must(connection.prepare(kInsert), "prepare");
  must(insert.bind(1, std::string_view("bench-sender")), "bind");
  must(insert.bind(2, kBody), "bind");
  must(insert.bind(3, now()), "bind");
  must(insert.bind(4, std::int64_t{0}), "bind");
  must(insert.run(), "insert");
}

std::int64_t count_rows(sqlite::Connection& connection) {
  auto count = must(connection.prepare(kCountDeliverable), "prepare");
  must(count.bind(1, now()), "bind");
  return must(count.step(), "step") ? count.column_int64(0) : 0;
}

void purge(sqlite::Connection& connection) {
  auto statement = must(connection.prepare(kPurgeExpired), "prepare");
  must(statement.bind(1, now()), "bind");
  must(statement.run(), "purge");
}

std::size_t drain_rows(sqlite::Connection& connection) {
  auto transaction = must(sqlite::WriteTransaction::begin(connection), "begin");
  purge(connection);
  auto select = must(connection.prepare(kSelectDeliverable), "prepare");
  std::vector<std::pair<std::int64_t, std::string>> rows;
  while (must(select.step(), "step")) {
    rows.emplace_back(select.column_int64(0), delivery_text(select.column_text(1), select.column_text(2)));
  }
  auto mark = must(connection.prepare(kMarkDelivered), "prepare");
  for (const auto& row : rows) {
    mark.reset();
    must(mark.bind(1, row.first), "bind");
    must(mark.run(), "mark");
  }
  must(transaction.commit(), "commit");
  return rows.size();
}

std::size_t list_rows(sqlite::Connection& connection) {
  purge(connection);
  auto select = must(connection.prepare(kSelectPendingWithTimes), "prepare");
  std::vector<SpoolMessage> rows;
  while (must(select.step(), "step")) {
    rows.push_back(SpoolMessage{.id = select.column_int64(0),
                                .from_id = select.column_text(1),
                                .body = select.column_text(2),
                                .created_at = select.column_int64(3)});
  }
  return rows.size();
}

const platform::SocketAddress kAddress{.host = "127.0.0.1", .port = 40404, .ipv6 = false};

// --- the operations as the system runs them, and their baselines ---------

void spool_message_vell(benchmark::State& state) {
  prepare_spool("bm-spool", 0);
  for (auto _ : state) must(spool_message("bm-spool", "bench-sender", kBody, vellery_dir()), "spool_message");
}

void spool_message_kept(benchmark::State& state) {
  prepare_spool("bm-spool", 0);
  auto connection = kept_open(spool_file("bm-spool"));
  for (auto _ : state) insert_row(connection);
}

void count_deliverable_vell(benchmark::State& state) {
  prepare_spool("bm-count", 10);
  for (auto _ : state) benchmark::DoNotOptimize(must(count_deliverable("bm-count", vellery_dir()), "count"));
}

void count_deliverable_kept(benchmark::State& state) {
  prepare_spool("bm-count", 10);
  auto connection = kept_open(spool_file("bm-count"));
  for (auto _ : state) benchmark::DoNotOptimize(count_rows(connection));
}

// The listener's every pass: a drain that finds nothing.
void drain_empty_vell(benchmark::State& state) {
  prepare_spool("bm-drain", 0);
  for (auto _ : state) benchmark::DoNotOptimize(must(drain_deliverable("bm-drain", vellery_dir()), "drain"));
}

void drain_empty_kept(benchmark::State& state) {
  prepare_spool("bm-drain", 0);
  auto connection = kept_open(spool_file("bm-drain"));
  for (auto _ : state) benchmark::DoNotOptimize(drain_rows(connection));
}

// A drain that hands out one message (spooled, untimed, just before).
void drain_one_vell(benchmark::State& state) {
  prepare_spool("bm-drain-one", 0);
  for (auto _ : state) {
    state.PauseTiming();
    must(spool_message("bm-drain-one", "bench-sender", kBody, vellery_dir()), "spool_message");
    state.ResumeTiming();
    if (must(drain_deliverable("bm-drain-one", vellery_dir()), "drain").size() != 1) std::abort();
  }
}

void drain_one_kept(benchmark::State& state) {
  prepare_spool("bm-drain-one", 0);
  auto connection = kept_open(spool_file("bm-drain-one"));
  for (auto _ : state) {
    state.PauseTiming();
    insert_row(connection);
    state.ResumeTiming();
    if (drain_rows(connection) != 1) std::abort();
  }
}

void list_pending_vell(benchmark::State& state) {
  prepare_spool("bm-list", 10);
  for (auto _ : state) benchmark::DoNotOptimize(must(list_pending("bm-list", vellery_dir()), "list"));
}

void list_pending_kept(benchmark::State& state) {
  prepare_spool("bm-list", 10);
  auto connection = kept_open(spool_file("bm-list"));
  for (auto _ : state) benchmark::DoNotOptimize(list_rows(connection));
}

void register_agent_vell(benchmark::State& state) {
  for (auto _ : state) must(register_agent("bm-agent", kAddress, vellery_dir()), "register");
}

void register_agent_kept(benchmark::State& state) {
  must(register_agent("bm-agent", kAddress, vellery_dir()), "register");
  auto connection = kept_open(vellery_dir() / ".registry");
  const std::string address = kAddress.text();
  for (auto _ : state) {
    auto statement = must(connection.prepare(kRegister), "prepare");
    must(statement.bind(1, std::string_view("bm-agent")), "bind");
    must(statement.bind(2, address), "bind");
    must(statement.bind(3, std::int64_t{4242}), "bind");
    must(statement.bind(4, std::string_view("2024-01-01T00:00:00.000000+00:00")), "bind");
    must(statement.run(), "register");
  }
}

void lookup_address_vell(benchmark::State& state) {
  must(register_agent("bm-agent", kAddress, vellery_dir()), "register");
  for (auto _ : state) {
    if (!lookup_address("bm-agent", vellery_dir())) std::abort();
  }
}

void lookup_address_kept(benchmark::State& state) {
  must(register_agent("bm-agent", kAddress, vellery_dir()), "register");
  auto connection = kept_open(vellery_dir() / ".registry");
  for (auto _ : state) {
    auto statement = must(connection.prepare(kSelectAddress), "prepare");
    must(statement.bind(1, std::string_view("bm-agent")), "bind");
    if (!must(statement.step(), "step")) std::abort();
    benchmark::DoNotOptimize(statement.column_text(0));
  }
}

}  // namespace

void register_store_benchmarks() {
  struct Pair {
    const char* operation;
    void (*vell)(benchmark::State&);
    void (*kept)(benchmark::State&);
  };
  const Pair pairs[] = {
      {"spool_message", spool_message_vell, spool_message_kept},
      {"count_deliverable", count_deliverable_vell, count_deliverable_kept},
      {"drain_deliverable (empty spool)", drain_empty_vell, drain_empty_kept},
      {"drain_deliverable (one message)", drain_one_vell, drain_one_kept},
      {"list_pending (10 pending)", list_pending_vell, list_pending_kept},
      {"register_agent", register_agent_vell, register_agent_kept},
      {"lookup_address", lookup_address_vell, lookup_address_kept},
  };
  for (const auto& pair : pairs) {
    benchmark::RegisterBenchmark(fmt::format("store/{}/vell", pair.operation).c_str(), pair.vell)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3)
        ->UseRealTime();
    benchmark::RegisterBenchmark(fmt::format("store/{}/kept_open", pair.operation).c_str(), pair.kept)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3)
        ->UseRealTime();
  }
}

}  // namespace vell::bench
