/*
 * Drives the spool's operations against a real SQLite file in a scratch directory and checks both
 * what they return and what they leave in the table. Tables of function pointers let one test body
 * run over several operations, with flags that say how their results should differ. The fixture
 * opens short-lived connections of its own beside the spool's, to plant rows the spool would not
 * write itself and to read back the outcome. Tests that plant rows first let the spool create its
 * table or build an older one by hand. Expiry checks depend on the clock, so they are repeated
 * until they fit within one second.
 */
#include "common/spool/spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/fs.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/time/clock.hpp"
#include "common/vellery/home.hpp"
#include "support/temp_home.hpp"

namespace vell {

// Stands outside the unnamed namespace because googletest finds it by argument-dependent lookup,
// which does not follow the implicit using-directive into that namespace.
void PrintTo(const StoreError& error, std::ostream* out) { *out << "StoreError{\"" << error.text << "\"}"; }

namespace {

namespace fs = std::filesystem;

using Texts = std::vector<std::string>;

// The four operations that read pending messages, each reporting what it
// returned as delivery texts so that they can share expectations.
struct Reader {
  const char* name;
  std::expected<Texts, StoreError> (*read)(std::string_view agent_id, const fs::path& vellery);
  // True when a successful read takes its rows out of the pending set, so that a second read finds
  // them gone. Tests of marking skip the readers without it.
  bool marks_delivered;
  // True when rows with a non-zero deferred column are returned as well as the plain ones.
  bool takes_deferred;
  // Decides whether a row whose created_at is not an integer is skipped: a reader that doesn't
  // return the time has no need to read it.
  bool reads_created_at;
};

// Drops ids and times and keeps sender and body, joined as the plain drains join them. An error
// passes through unchanged, so callers can still compare its text.
template <typename Entry>
std::expected<Texts, StoreError> as_texts(std::expected<std::vector<Entry>, StoreError> entries) {
  if (!entries) return std::unexpected(entries.error());
  Texts texts;
  for (const Entry& entry : *entries) texts.push_back(delivery_text(entry.from_id, entry.body));
  return texts;
}

// The order matters: the concurrency test picks the first three entries by index because they mark
// what they return. A reader that only lists must stay behind them. The flags follow the field
// order: marks delivered, takes deferred, reads the time.
const Reader kReaders[] = {
    {"drain_deliverable", [](std::string_view id, const fs::path& v) { return drain_deliverable(id, v); },
     true, false, false},
    {"drain_all", [](std::string_view id, const fs::path& v) { return drain_all(id, v); }, true, true, false},
    {"drain_all_with_times",
     [](std::string_view id, const fs::path& v) { return as_texts(drain_all_with_times(id, v)); }, true, true,
     true},
    {"list_pending", [](std::string_view id, const fs::path& v) { return as_texts(list_pending(id, v)); },
     false, true, true},
};

// Every operation, reduced to its error (or nothing on success).
struct Operation {
  const char* name;
  std::optional<StoreError> (*run)(std::string_view agent_id, const fs::path& vellery);
};

// Lets operations with different value types share one signature. Success becomes nullopt, which
// never equals a StoreError, so an operation that wrongly succeeds fails the comparison too.
template <typename T>
std::optional<StoreError> error_of(const std::expected<T, StoreError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Holds the readers again plus storing and counting, for failures that must look the same
// whichever operation meets them.
const Operation kOperations[] = {
    {"spool_message",
     [](std::string_view id, const fs::path& v) { return error_of(spool_message(id, "bob", "hi", v)); }},
    {"count_deliverable",
     [](std::string_view id, const fs::path& v) { return error_of(count_deliverable(id, v)); }},
    {"drain_deliverable",
     [](std::string_view id, const fs::path& v) { return error_of(drain_deliverable(id, v)); }},
    {"drain_all", [](std::string_view id, const fs::path& v) { return error_of(drain_all(id, v)); }},
    {"drain_all_with_times",
     [](std::string_view id, const fs::path& v) { return error_of(drain_all_with_times(id, v)); }},
    {"list_pending", [](std::string_view id, const fs::path& v) { return error_of(list_pending(id, v)); }},
};

// Signed, to match the integer columns it is compared with and subtracted from.
std::int64_t now() { return static_cast<std::int64_t>(now_secs()); }

// A row written straight into the table, as another writer could.
struct RawRow {
  std::string from_id = {};
  std::string body = {};
  // Zero is the distant past, which is harmless with the default ttl of zero: such a row doesn't
  // expire.
  std::int64_t created_at = 0;
  std::int64_t ttl_seconds = 0;
  // 0 is pending and 1 delivered; the marking test also uses 2, for a row taken by a relay.
  std::int64_t delivered = 0;
  std::int64_t deferred = 0;
};

// Rows of every kind of expiry, each created `age` seconds before now.
struct ExpiryCase {
  // Serves as the row's identity too: the tests compare lists of bodies, so each case needs its
  // own.
  const char* body;
  std::int64_t ttl_seconds;
  std::int64_t age;
  std::int64_t delivered;
  // The expected verdict, written out by hand rather than computed, so that the tests don't repeat
  // the spool's own formula.
  bool expired;
};
// The limit itself still counts as alive: with a ttl of 10, a row aged 10 is kept and one aged 11
// has expired. Zero and negative ttls mean no expiry at any age. The delivered twins show that
// purging looks at age alone.
const ExpiryCase kExpiryCases[] = {
    {"at the limit", 10, 10, 0, false},     {"delivered at the limit", 10, 10, 1, false},
    {"past the limit", 10, 11, 0, true},    {"delivered past the limit", 10, 11, 1, true},
    {"no ttl", 0, 1'000'000'000, 0, false}, {"negative ttl", -5, 1'000'000'000, 0, false},
};

class SpoolTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kAgent = "alice";

  [[nodiscard]] fs::path vellery() const { return scratch_.path(); }
  [[nodiscard]] fs::path agent_directory() const { return vellery() / kAgent; }
  [[nodiscard]] fs::path spool_file() const { return agent_directory() / "spool.db"; }

  // A connection of the test's own, beside the spool's.
  [[nodiscard]] sqlite::Connection raw() const {
    // SQLite creates a missing database file but not its parent directory, and some tests come
    // here before the spool has made one.
    fs::create_directories(agent_directory());
    auto connection = sqlite::Connection::open(spool_file());
    // ASSERT_TRUE can't be used in a function that returns a value, so the failure is recorded
    // here instead.
    if (!connection) ADD_FAILURE() << connection.error().text;
    return std::move(connection).value();
  }

  // The temporary connection closes at the end of the statement that runs the text, so no handle
  // lingers into the next spool operation. A failed ASSERT leaves only this helper; the calling
  // test goes on.
  void sql(const std::string& text) const {
    auto done = raw().execute(text);
    ASSERT_TRUE(done) << text << ": " << done.error().text;
  }

  // Returns the first column of the first row. The connection is declared before the statement so
  // that the statement is destroyed first. A query without a row records a failure and gives -1,
  // which no count can equal.
  [[nodiscard]] std::int64_t sql_int(const std::string& query) const {
    auto connection = raw();
    auto statement = connection.prepare(query);
    if (!statement) ADD_FAILURE() << query << ": " << statement.error().text;
    const bool row = statement.value().step().value_or(false);
    if (!row) ADD_FAILURE() << query << ": no row";
    return row ? statement->column_int64(0) : -1;
  }

  // Includes delivered, deferred and expired rows, in id order. A failed step ends the loop just
  // as the last row does, so an error shows up as a list that is too short.
  [[nodiscard]] Texts bodies_in_table() const {
    auto connection = raw();
    auto statement = connection.prepare("SELECT body FROM messages ORDER BY id");
    Texts bodies;
    while (statement && statement->step().value_or(false)) bodies.push_back(statement->column_text(0));
    return bodies;
  }

  // Goes round spool_message, which offers no way here to choose the creation time, the ttl or the
  // state. The table must exist already.
  void add_row(const RawRow& row) const {
    auto connection = raw();
    auto insert = connection.prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(insert) << insert.error().text;
    ASSERT_TRUE(insert->bind(1, row.from_id) && insert->bind(2, row.body) &&
                insert->bind(3, row.created_at) && insert->bind(4, row.ttl_seconds) &&
                insert->bind(5, row.delivered) && insert->bind(6, row.deferred));
    auto done = insert->run();
    ASSERT_TRUE(done) << done.error().text;
  }

  // The expiry cases as the table's only rows, each created its age before `second`.
  void refill_with_expiry_cases(std::int64_t second) const {
    // The table must exist, so callers run create_spool first. Clearing it makes the refill
    // repeatable, which the retry in within_one_second relies on.
    sql("DELETE FROM messages");
    for (const ExpiryCase& c : kExpiryCases) {
      add_row({.body = c.body,
               .created_at = second - c.age,
               .ttl_seconds = c.ttl_seconds,
               .delivered = c.delivered});
    }
  }

  // Lets the spool create its file and table.
  void create_spool() const { ASSERT_TRUE(count_deliverable(kAgent, vellery())); }

  void spool(std::string_view from_id, std::string_view body) const {
    auto done = spool_message(kAgent, from_id, body, vellery());
    ASSERT_TRUE(done) << done.error().text;
  }

 private:
  testing::ScopedTempDir scratch_;
};

// Runs `attempt` with the current second until one attempt begins and ends
// within that second, so that its idea of "now" was the spool's too.
template <typename Attempt>
auto within_one_second(Attempt attempt) {
  // Say an attempt starts at second 100 and plants a row with ttl 10 created at 90. If the spool
  // reads it at 101, its age is 11 and it has expired, against expectation. The clock then no
  // longer shows 100, so the outcome is dropped and the attempt runs again. Attempts must
  // therefore be repeatable and take well under a second.
  for (;;) {
    const std::int64_t start = now();
    auto outcome = attempt(start);
    if (now() == start) return outcome;
  }
}

TEST_F(SpoolTest, FirstOperationCreatesDirectoryAndEmptySpool) {
  const auto count = count_deliverable(kAgent, vellery());
  ASSERT_TRUE(count) << count.error().text;
  EXPECT_EQ(*count, 0);
  EXPECT_TRUE(fs::is_directory(agent_directory()));
  EXPECT_TRUE(fs::is_regular_file(spool_file()));
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM messages"), 0);

  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    // Each reader gets an agent of its own, so that it is truly the first operation on that spool
    // and has to create the file itself.
    const std::string agent = std::string("fresh_") + reader.name;
    const auto texts = reader.read(agent, vellery());
    ASSERT_TRUE(texts) << texts.error().text;
    EXPECT_TRUE(texts->empty());
    EXPECT_TRUE(fs::is_regular_file(vellery() / agent / "spool.db"));
  }
}

TEST_F(SpoolTest, StoresTheCreationStatementVerbatimInWalMode) {
  create_spool();
  create_spool();  // reopening an existing spool must not trip over the migrations
  auto connection = raw();
  auto schema =
      connection.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  ASSERT_TRUE(schema && schema->step().value_or(false));
  // SQLite keeps the statement from the opening parenthesis on byte for
  // byte, but records the head as plain "CREATE TABLE <name>".
  EXPECT_EQ(schema->column_text(0),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
  // WAL mode is recorded in the database file, so a connection other than the one that set it can
  // see it.
  auto mode = connection.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_F(SpoolTest, DrainsReturnDeliveryTexts) {
  struct Case {
    std::string_view from_id;
    std::string_view body;
    std::string expected;
  };
  const Case cases[] = {
      {"alpha", "hi", "__REPLY_TO__:alpha\nhi"},
      {"alpha", "two\nlines\n", "__REPLY_TO__:alpha\ntwo\nlines\n"},
      {std::string_view{}, "hi", "hi"},  // an empty view without data is the empty sender, not NULL
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    spool(c.from_id, c.body);
    // Draining inside the loop empties the spool before the next case, so each result holds a
    // single text.
    const auto texts = drain_all(kAgent, vellery());
    ASSERT_TRUE(texts) << texts.error().text;
    EXPECT_EQ(*texts, Texts{c.expected});
    EXPECT_EQ(delivery_text(c.from_id, c.body), c.expected);
  }
}

TEST_F(SpoolTest, ListsAndDrainsInArrivalOrderWithTheStoredFields) {
  // The two clock readings bracket the stores, so the stored times can be checked without knowing
  // the exact second.
  const std::int64_t before = now();
  spool("bob", "first");
  spool("", "second");
  spool("carol", "third");
  const std::int64_t after = now();

  const auto listed = list_pending(kAgent, vellery());
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 3u);
  const Texts senders = {"bob", "", "carol"};
  const Texts bodies = {"first", "second", "third"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*listed)[i].from_id, senders[i]);
    EXPECT_EQ((*listed)[i].body, bodies[i]);
    EXPECT_GE((*listed)[i].created_at, before);
    EXPECT_LE((*listed)[i].created_at, after);
    if (i > 0) {
      EXPECT_GT((*listed)[i].id, (*listed)[i - 1].id);
    }
  }

  // Listing marked nothing: the same messages drain afterwards, with their times.
  const auto drained = drain_all_with_times(kAgent, vellery());
  ASSERT_TRUE(drained) << drained.error().text;
  ASSERT_EQ(drained->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The time must equal the listed one exactly: both come from the stored column, not from the
    // moment of reading.
    EXPECT_EQ((*drained)[i], (DrainedMessage{senders[i], bodies[i], (*listed)[i].created_at}));
  }
}

TEST_F(SpoolTest, DrainedMessagesAreNotHandedOutAgain) {
  for (const Reader& reader : kReaders) {
    if (!reader.marks_delivered) continue;
    SCOPED_TRACE(reader.name);
    spool("bob", "one");
    spool("bob", "two");
    const auto first = reader.read(kAgent, vellery());
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->size(), 2u);

    // Every reader must find nothing, not just the one that drained: the mark lives in the table
    // and they all share it.
    for (const Reader& again : kReaders) {
      SCOPED_TRACE(again.name);
      const auto texts = again.read(kAgent, vellery());
      ASSERT_TRUE(texts) << texts.error().text;
      EXPECT_TRUE(texts->empty());
    }
    EXPECT_EQ(count_deliverable(kAgent, vellery()), 0);
    // Delivered rows stay in the table.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 0);
    // The next reader expects exactly two rows to be returned and none left pending, so it starts
    // from an empty table.
    sql("DELETE FROM messages");
  }
}

TEST_F(SpoolTest, DeferredRowsOnlyLeaveThroughTheDrainsThatTakeEverything) {
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    create_spool();
    sql("DELETE FROM messages");
    add_row({.body = "plain"});
    add_row({.body = "deferred", .deferred = 1});
    add_row({.body = "also deferred", .deferred = -2});  // any non-zero value defers
    EXPECT_EQ(count_deliverable(kAgent, vellery()), 1);

    const auto texts = reader.read(kAgent, vellery());
    ASSERT_TRUE(texts) << texts.error().text;
    const Texts everything = {"plain", "deferred", "also deferred"};
    EXPECT_EQ(*texts, reader.takes_deferred ? everything : Texts{"plain"});

    const std::int64_t still_pending = sql_int("SELECT COUNT(*) FROM messages WHERE delivered = 0");
    // Of the three rows, listing leaves all 3 pending, a drain that takes deferred rows leaves 0,
    // and drain_deliverable takes only the plain one and leaves 2.
    const std::int64_t expected_pending = !reader.marks_delivered ? 3 : reader.takes_deferred ? 0 : 2;
    EXPECT_EQ(still_pending, expected_pending);
  }
}

TEST_F(SpoolTest, DrainsAndListingPurgeExpiredRowsDeliveredOrNot) {
  Texts kept;
  Texts deliverable;
  for (const ExpiryCase& c : kExpiryCases) {
    // Four bodies are kept but only three are deliverable: the row delivered at its limit stays in
    // the table without being returned again.
    if (!c.expired) kept.push_back(c.body);
    if (!c.expired && c.delivered == 0) deliverable.push_back(c.body);
  }
  create_spool();
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    const auto [returned, remaining] = within_one_second([&](std::int64_t second) {
      refill_with_expiry_cases(second);
      auto texts = reader.read(kAgent, vellery());
      // The table is read inside the attempt, so that both halves of the result belong to the same
      // second and the same refill.
      return std::pair(std::move(texts), bodies_in_table());
    });
    ASSERT_TRUE(returned) << returned.error().text;
    EXPECT_EQ(*returned, deliverable);
    EXPECT_EQ(remaining, kept);
  }
}

TEST_F(SpoolTest, CountLeavesOutExpiredRowsWithoutPurging) {
  create_spool();
  const auto count = within_one_second([&](std::int64_t second) {
    refill_with_expiry_cases(second);
    return count_deliverable(kAgent, vellery());
  });
  const auto deliverable =
      std::ranges::count_if(kExpiryCases, [](const ExpiryCase& c) { return !c.expired && c.delivered == 0; });
  EXPECT_EQ(count, deliverable);
  // The count is 3 while all six rows are still there: expired rows are filtered out of the count,
  // not deleted.
  EXPECT_EQ(bodies_in_table().size(), std::size(kExpiryCases));
}

TEST_F(SpoolTest, OldTablesGainTheMissingColumns) {
  struct Case {
    const char* name;
    const char* extra_columns;
  };
  const Case cases[] = {
      {"neither column", ""},
      {"only delivered", ", delivered INTEGER NOT NULL DEFAULT 0"},
      {"only deferred", ", deferred INTEGER NOT NULL DEFAULT 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's spool with its log files; the next raw connection makes the
    // directory again.
    fs::remove_all(agent_directory());
    sql(std::string(
            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
            "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0") +
        c.extra_columns + ")");
    // The insert names no ttl and no state, so these rows rely on the column defaults, including
    // those of columns added later.
    sql("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', 'old one', 1), ('', 'old two', 2)");

    // Counting is the first spool operation on the old table, so it has to add the columns before
    // it can filter on them. Both old rows must come out as pending and not deferred.
    EXPECT_EQ(count_deliverable(kAgent, vellery()), 2);
    EXPECT_EQ(
        sql_int("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name IN ('delivered', 'deferred')"),
        2);
    const auto texts = drain_all(kAgent, vellery());
    ASSERT_TRUE(texts) << texts.error().text;
    EXPECT_EQ(*texts, (Texts{"__REPLY_TO__:bob\nold one", "old two"}));
  }
}

TEST_F(SpoolTest, UnreadableRowsAreSkippedAndStayPending) {
  // A table written by other means, without the NOT NULL constraints.
  sql("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT, body TEXT, "
      "created_at INTEGER, ttl_seconds INTEGER DEFAULT 0, delivered INTEGER DEFAULT 0, deferred INTEGER "
      "DEFAULT 0)");
  sql("INSERT INTO messages (from_id, body, created_at) VALUES "
      "('', 'good', 1), "
      "('', NULL, 1), "
      "('', CAST(X'FF' AS TEXT), 1), "
      "(CAST(X'C0AF' AS TEXT), 'overlong sender', 1), "
      "('', X'6869', 1), "
      "(NULL, 'no sender', 1), "
      "('', 'text time', 'noon')");
  // The time is read only by the operations that return it.
  const Texts with_time = {"good"};
  // 'noon' stays text despite the INTEGER column, since SQLite's affinity converts only what looks
  // like a number.
  const Texts without_time = {"good", "text time"};

  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    // Makes all seven rows pending again, undoing the marks of the previous reader.
    sql("UPDATE messages SET delivered = 0");
    const auto texts = reader.read(kAgent, vellery());
    ASSERT_TRUE(texts) << texts.error().text;
    EXPECT_EQ(*texts, reader.reads_created_at ? with_time : without_time);
    // Five rows are skipped by readers that ignore the time and six by those that return it.
    const std::int64_t skipped = 7 - static_cast<std::int64_t>(texts->size());
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM messages WHERE delivered = 0"),
              reader.marks_delivered ? skipped : 7);
    // Counting doesn't read sender or body, so unreadable rows are counted: after
    // drain_deliverable takes 2 of the 7, the count is 5.
    EXPECT_EQ(count_deliverable(kAgent, vellery()), reader.marks_delivered ? skipped : 7);
  }
}

TEST_F(SpoolTest, SpoolingLeavesTheHasMessagesMarker) {
  testing::ScopedTempHome home;
  const fs::path vellery = vellery_dir();
  ASSERT_TRUE(spool_message(kAgent, "bob", "hi", vellery));
  const fs::path marker = vellery / kAgent / ".has-messages";
  ASSERT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
}

TEST_F(SpoolTest, SpoolingSucceedsWhenTheMarkerCannotBeWritten) {
  testing::ScopedTempHome home;
  const fs::path vellery = vellery_dir();
  fs::create_directories(vellery / kAgent / ".has-messages");  // a directory where the file belongs
  ASSERT_TRUE(spool_message(kAgent, "bob", "hi", vellery));
  // The marker is secondary to the stored row: the message is complete and drains normally without
  // it.
  EXPECT_EQ(drain_all(kAgent, vellery), Texts{"__REPLY_TO__:bob\nhi"});
}

TEST_F(SpoolTest, EveryOperationReportsAnAgentDirectoryThatCannotBeCreated) {
  const fs::path not_a_directory = vellery() / "plain-file";
  testing::write_text(not_a_directory, "x");
  // Provokes the same failure directly to learn the system's wording, so the expectation holds on
  // every platform.
  const auto os_text = platform::make_directories(not_a_directory / kAgent);
  ASSERT_FALSE(os_text);
  // An empty text would make the comparisons below pass for errors that say nothing.
  ASSERT_FALSE(os_text.error().empty());
  for (const Operation& operation : kOperations) {
    SCOPED_TRACE(operation.name);
    EXPECT_EQ(operation.run(kAgent, not_a_directory), StoreError{os_text.error()});
  }
  EXPECT_EQ(testing::read_text(not_a_directory), "x");
}

TEST_F(SpoolTest, InvalidAgentIdsTouchNothing) {
  const fs::path untouched = vellery() / "vellery";
  for (const std::string_view id : {"", ".", "..", "a/b", "line\nbreak"}) {
    for (const Operation& operation : kOperations) {
      SCOPED_TRACE(std::string(operation.name) + " with \"" + std::string(id) + "\"");
      EXPECT_EQ(operation.run(id, untouched), StoreError{"invalid agent id"});
    }
  }
  // The id is checked before any directory is made; otherwise even a refused id would leave the
  // base directory behind.
  EXPECT_FALSE(fs::exists(untouched));
}

TEST_F(SpoolTest, ConcurrentDrainersHandOutEveryMessageExactlyOnce) {
  constexpr int kMessages = 100;
  create_spool();
  std::atomic<bool> inserting = true;
  std::mutex lock;
  Texts handed_out;
  Texts errors;
  // Threads collect results under the lock and leave judging to the main thread, which reads both
  // lists only after all joins.
  auto record = [&](const std::expected<Texts, StoreError>& texts) {
    const std::lock_guard guard(lock);
    if (!texts) errors.push_back(texts.error().text);
    if (texts) handed_out.insert(handed_out.end(), texts->begin(), texts->end());
  };

  std::thread inserter([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (auto done = spool_message(kAgent, "", "m" + std::to_string(i), vellery()); !done) {
        record(std::unexpected(done.error()));
      }
    }
    inserting = false;
  });
  auto drainer = [&](const Reader& reader) {
    for (;;) {
      // The flag must be read before the drain. Read afterwards, it could already be false for a
      // message stored after that drain had looked, and the message would never be collected.
      const bool last = !inserting;  // once the inserter is done, one more drain sees everything
      record(reader.read(kAgent, vellery()));
      if (last) return;
    }
  };
  // These three mark what they return. list_pending would hand out the same message on every pass
  // and break the exactly-once count.
  std::thread drainers[] = {std::thread(drainer, kReaders[0]), std::thread(drainer, kReaders[1]),
                            std::thread(drainer, kReaders[2])};
  inserter.join();
  for (std::thread& thread : drainers) thread.join();

  EXPECT_EQ(errors, Texts{});
  Texts expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back("m" + std::to_string(i));
  // Three drainers append in no fixed order, so both lists are sorted. The sort is by text, with
  // m10 before m2, but alike on both sides. Duplicates survive it, so a message handed out twice
  // fails as surely as a lost one.
  std::ranges::sort(expected);
  std::ranges::sort(handed_out);
  EXPECT_EQ(handed_out, expected);
}

// A mark sets exactly the rows it is given: the rows between them keep
// their state (pending, deferred, taken by a relay, delivered), however the
// ids given are spread or ordered, through a fresh connection or a held one.
TEST_F(SpoolTest, MarkingSetsOnlyTheRowsGiven) {
  struct Case {
    std::vector<std::size_t> marked;  // positions among the rows below
    // The delivered column of all eight rows in id order, so that an unwanted change to a row not
    // given shows up too.
    std::vector<std::int64_t> after;
  };
  const RawRow rows[] = {{.body = "1"},
                         {.body = "2"},
                         {.body = "3", .deferred = 1},
                         {.body = "4", .delivered = 2},
                         {.body = "5"},
                         {.body = "6", .delivered = 1},
                         {.body = "7"},
                         {.body = "8"}};
  // The positions cover neighbours with gaps, widely spread rows, a list out of order, and rows in
  // special states. In the last case the deferred row goes from 0 to 1 and the relay's row from 2
  // to 1, while the other six keep their values.
  const Case cases[] = {
      {{0, 1, 4, 6, 7}, {1, 1, 0, 2, 1, 1, 1, 1}},
      {{1, 6}, {0, 1, 0, 2, 0, 1, 1, 0}},
      {{7, 0, 4}, {1, 0, 0, 2, 1, 1, 0, 1}},
      {{2, 3}, {0, 0, 1, 1, 0, 1, 0, 0}},
  };
  for (const bool held : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (held ? "held" : "fresh") << ", first mark " << c.marked.front());
      create_spool();
      sql("DELETE FROM messages");
      for (const RawRow& row : rows) add_row(row);
      std::vector<std::int64_t> ids;
      std::vector<std::int64_t> states;
      const auto read = [&](std::vector<std::int64_t>& into, const char* column) {
        into.clear();
        auto connection = raw();
        // A column name can't be bound as a parameter, so it is formatted into the query; the
        // callers pass literals.
        auto query = connection.prepare(fmt::format("SELECT {} FROM messages ORDER BY id", column));
        while (query && query->step().value_or(false)) into.push_back(query->column_int64(0));
      };
      // Ids keep rising after a DELETE because the column is AUTOINCREMENT, so positions are
      // translated to the ids of this round's rows.
      read(ids, "id");
      ASSERT_EQ(ids.size(), std::size(rows));
      std::vector<std::int64_t> marked;
      for (const std::size_t position : c.marked) marked.push_back(ids[position]);
      SpoolConnection connection{std::string(kAgent)};
      const auto done =
          held ? mark_delivered(connection, vellery(), marked) : mark_delivered(kAgent, vellery(), marked);
      ASSERT_TRUE(done) << done.error().text;
      read(states, "delivered");
      EXPECT_EQ(states, c.after);
    }
  }
}

TEST_F(SpoolTest, FailedMarkingLeavesEveryRowPending) {
  for (const Reader& reader : kReaders) {
    if (!reader.marks_delivered) continue;
    SCOPED_TRACE(reader.name);
    create_spool();
    sql("DELETE FROM messages");
    spool("", "one");
    spool("", "two");
    spool("", "three");
    // Created at second 1 with a ttl of 1, so it is long expired and the reader's purge would
    // delete it.
    add_row({.body = "expired", .created_at = 1, .ttl_seconds = 1});
    const std::int64_t second_id = sql_int("SELECT id FROM messages WHERE body = 'two'");
    // Refuses only the second message, so the marking can fail after work has been done. ABORT
    // undoes just the statement that raised it; undoing the purge as well takes a rollback of the
    // whole transaction. The id is written into the text because triggers can't hold bound
    // parameters.
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = " + std::to_string(second_id) +
        " BEGIN SELECT RAISE(ABORT, 'boom'); END");

    const auto texts = reader.read(kAgent, vellery());
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error(), StoreError{"boom"});
    // Neither the marks nor the purge survived.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 4);

    sql("DROP TRIGGER refuse");
    // With the trigger gone the same read succeeds, which shows that the failure left no lock and
    // no partial state behind. The expired row is not returned.
    EXPECT_EQ(reader.read(kAgent, vellery()), (Texts{"one", "two", "three"}));
  }
}

}  // namespace
}  // namespace vell
