// Store costs: each spool and registry operation as the system runs it
// (its own connection, opened and closed inside the call) beside the same
// operation, the stores' own code (spool_rows.hpp, registry_rows.hpp), on
// one connection kept open for the whole benchmark, opened with the
// pragmas the stores have always used (busy_timeout=5000, journal_mode=WAL)
// and SQLite's defaults otherwise: the same durability (synchronous=FULL,
// so every commit reaches the disk) and SQLite's own auto-checkpoint.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "common/registry/registry.hpp"
#include "common/registry/registry_rows.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/spool_rows.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "micro/micro.hpp"

namespace vell::bench {

namespace {

namespace fs = std::filesystem;

// Every insert, timed or in setup, writes this same text, so the two variants of an operation
// handle rows of equal size.
constexpr std::string_view kBody = "a message body of a typical length, some sixty bytes long....";

// Since this never returns, both forms of must can go on after it knowing that the result holds a
// value.
[[noreturn]] void fail(const std::string& what, const StoreError& error) {
  fmt::print(stderr, "{}: {}\n", what, error.display());
  std::abort();
}

// Takes the result by value and moves the content out, so a move-only type such as the open
// connection can pass through.
template <typename T>
T must(std::expected<T, StoreError> value, const char* what) {
  if (!value) fail(what, value.error());
  return std::move(*value);
}

// The template also matches a result without a value, with T as void, but overload resolution
// prefers this plain function.
void must(std::expected<void, StoreError> value, const char* what) {
  if (!value) fail(what, value.error());
}

// Must name the file that the store calls use for this agent, or a kept-open baseline would work
// on a different spool from the one prepare_spool filled.
fs::path spool_file(std::string_view agent) { return spool_path(agent_path(vellery_dir(), agent)); }

// The kept-open baseline's connection, with the stores' original pragmas.
sqlite::Connection kept_open(const fs::path& file) {
  auto connection = must(sqlite::Connection::open(file), "open");
  // The timeout belongs to the connection and is lost when it closes, whereas WAL mode is recorded
  // in the database file. Setting the timeout first lets it already apply to the next statement.
  must(connection.execute("PRAGMA busy_timeout=5000"), "busy_timeout");
  must(connection.execute("PRAGMA journal_mode=WAL"), "journal_mode");
  return connection;
}

// A spool with exactly `pending` undelivered messages.
void prepare_spool(std::string_view agent, int pending) {
  (void)must(drain_all(agent, vellery_dir()), "drain_all");
  // The library may call a benchmark function several times while it settles the iteration count,
  // and both variants share an agent name. Without the drain above, a second call asking for 10
  // would leave 20 messages.
  for (int index = 0; index < pending; ++index) {
    must(spool_message(agent, "bench-sender", kBody, vellery_dir()), "spool_message");
  }
}

const platform::SocketAddress kAddress{.host = "127.0.0.1", .port = 40404, .ipv6 = false};

// --- the operations as the system runs them, and their baselines ---------

void spool_message_vell(benchmark::State& state) {
  prepare_spool("bm-spool", 0);
  // Nothing drains inside the loop, so the spool grows as it runs: the hundredth insert meets 99
  // messages already there.
  for (auto _ : state) must(spool_message("bm-spool", "bench-sender", kBody, vellery_dir()), "spool_message");
}

void spool_message_kept(benchmark::State& state) {
  prepare_spool("bm-spool", 0);
  auto connection = kept_open(spool_file("bm-spool"));
  for (auto _ : state) must(spool_rows::insert(connection, "bench-sender", kBody), "insert");
}

void count_deliverable_vell(benchmark::State& state) {
  prepare_spool("bm-count", 10);
  // DoNotOptimize keeps the compiler from dropping a result that nothing else reads.
  for (auto _ : state) benchmark::DoNotOptimize(must(count_deliverable("bm-count", vellery_dir()), "count"));
}

void count_deliverable_kept(benchmark::State& state) {
  prepare_spool("bm-count", 10);
  auto connection = kept_open(spool_file("bm-count"));
  for (auto _ : state) benchmark::DoNotOptimize(must(spool_rows::count_deliverable(connection), "count"));
}

// The listener's every pass: a drain that finds nothing.
void drain_empty_vell(benchmark::State& state) {
  prepare_spool("bm-drain", 0);
  for (auto _ : state) benchmark::DoNotOptimize(must(drain_deliverable("bm-drain", vellery_dir()), "drain"));
}

void drain_empty_kept(benchmark::State& state) {
  prepare_spool("bm-drain", 0);
  auto connection = kept_open(spool_file("bm-drain"));
  for (auto _ : state) benchmark::DoNotOptimize(must(spool_rows::drain_deliverable(connection), "drain"));
}

// A drain that hands out one message (spooled, untimed, just before).
void drain_one_vell(benchmark::State& state) {
  prepare_spool("bm-drain-one", 0);
  for (auto _ : state) {
    state.PauseTiming();
    must(spool_message("bm-drain-one", "bench-sender", kBody, vellery_dir()), "spool_message");
    state.ResumeTiming();
    // Any other count stops the run, since an empty drain would be timed as if it had delivered a
    // message.
    if (must(drain_deliverable("bm-drain-one", vellery_dir()), "drain").size() != 1) std::abort();
  }
}

void drain_one_kept(benchmark::State& state) {
  prepare_spool("bm-drain-one", 0);
  auto connection = kept_open(spool_file("bm-drain-one"));
  for (auto _ : state) {
    state.PauseTiming();
    // Inserting through the same connection keeps the loop free of any second connection to this
    // file.
    must(spool_rows::insert(connection, "bench-sender", kBody), "insert");
    state.ResumeTiming();
    if (must(spool_rows::drain_deliverable(connection), "drain").size() != 1) std::abort();
  }
}

void list_pending_vell(benchmark::State& state) {
  prepare_spool("bm-list", 10);
  for (auto _ : state) benchmark::DoNotOptimize(must(list_pending("bm-list", vellery_dir()), "list"));
}

void list_pending_kept(benchmark::State& state) {
  prepare_spool("bm-list", 10);
  auto connection = kept_open(spool_file("bm-list"));
  for (auto _ : state) benchmark::DoNotOptimize(must(spool_rows::list_pending(connection), "list"));
}

void register_agent_vell(benchmark::State& state) {
  // The name never changes, so from the second pass on each call registers an agent that has
  // already been registered.
  for (auto _ : state) must(register_agent("bm-agent", kAddress, vellery_dir()), "register");
}

void register_agent_kept(benchmark::State& state) {
  must(register_agent("bm-agent", kAddress, vellery_dir()), "register");
  auto connection = kept_open(registry_path(vellery_dir()));
  for (auto _ : state) must(registry_rows::register_agent(connection, "bm-agent", kAddress), "register");
}

void lookup_address_vell(benchmark::State& state) {
  must(register_agent("bm-agent", kAddress, vellery_dir()), "register");
  for (auto _ : state) {
    // A failed lookup aborts without a message, and testing the result also keeps the call from
    // being optimised away.
    if (!lookup_address("bm-agent", vellery_dir())) std::abort();
  }
}

void lookup_address_kept(benchmark::State& state) {
  must(register_agent("bm-agent", kAddress, vellery_dir()), "register");
  auto connection = kept_open(registry_path(vellery_dir()));
  for (auto _ : state) {
    if (!registry_rows::lookup_address(connection, "bm-agent")) std::abort();
  }
}

}  // namespace

// Has to run before the library starts its benchmarks, because only those registered by then are
// run.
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
    // Builds names such as store/lookup_address/vell. Real time is what gets reported because a
    // commit waits for the disk, and CPU time would leave that wait out.
    benchmark::RegisterBenchmark(fmt::format("store/{}/vell", pair.operation).c_str(), pair.vell)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3)
        ->UseRealTime();
    // Registered straight after its partner with the same unit, minimum time and clock, so the two
    // results can be compared directly.
    benchmark::RegisterBenchmark(fmt::format("store/{}/kept_open", pair.operation).c_str(), pair.kept)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3)
        ->UseRealTime();
  }
}

}  // namespace vell::bench
