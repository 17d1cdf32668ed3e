// The listener's held spool connection: what reaches the spool through it
// is what a fresh open would store or refuse, whatever happened to the
// spool's files while it was held.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/platform/fs.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/vellery/home.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAgent = "held";

const char* const kSpoolFiles[] = {"spool.db", "spool.db-wal", "spool.db-shm"};

void move_files_aside(const fs::path& directory) {
  const fs::path saved = directory.parent_path() / "saved";
  fs::create_directories(saved);
  for (const char* name : kSpoolFiles) {
    std::error_code ignored;
    fs::rename(directory / name, saved / name, ignored);
  }
}

struct Disturbance {
  const char* name;
  void (*apply)(const fs::path& directory);
  // What stands at the spool's path until `undo` clears it; nothing when the
  // spool's path is free at once.
  void (*undo)(const fs::path& directory);
};

const Disturbance kDisturbances[] = {
    {"moved_aside", move_files_aside, nullptr},
    {"deleted",
     [](const fs::path& directory) {
       for (const char* name : kSpoolFiles) fs::remove(directory / name);
     },
     nullptr},
    {"replaced_by_a_file_that_is_no_database",
     [](const fs::path& directory) {
       move_files_aside(directory);
       testing::write_text(directory / "spool.db", std::string(4096, 'x'));
     },
     [](const fs::path& directory) { fs::remove(directory / "spool.db"); }},
    {"replaced_by_a_directory",
     [](const fs::path& directory) {
       move_files_aside(directory);
       fs::create_directory(directory / "spool.db");
     },
     [](const fs::path& directory) { fs::remove(directory / "spool.db"); }},
};

void PrintTo(const Disturbance& disturbance, std::ostream* out) { *out << disturbance.name; }

class HeldSpool : public ::testing::TestWithParam<Disturbance> {};

TEST_P(HeldSpool, StoresWhereAFreshOpenWouldAndRefusesWhatItWouldRefuse) {
  const Disturbance& disturbance = GetParam();
  testing::ScopedTempHome home;
  const fs::path vellery = vellery_dir();
  const fs::path directory = vellery / kAgent;
  SpoolConnection held{std::string(kAgent)};
  ASSERT_TRUE(spool_message(held, "a", "before", vellery));
  held.rest();  // the listener's wait, in which the files change

  disturbance.apply(directory);
  if (disturbance.undo != nullptr) {
    const auto fresh = spool_message(kAgent, "a", "refused", vellery);
    ASSERT_FALSE(fresh) << "a fresh open takes it";
    const auto through_held = spool_message(held, "a", "refused", vellery);
    ASSERT_FALSE(through_held);
    EXPECT_EQ(through_held.error(), fresh.error());
    auto batch = SpoolBatch::begin(held, vellery);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), fresh.error());
    disturbance.undo(directory);
  }

  // The failed open is tried again: the spool now at the path takes it.
  ASSERT_TRUE(spool_message(held, "a", "after", vellery));
  auto batch = SpoolBatch::begin(held, vellery);
  ASSERT_TRUE(batch) << batch.error().text;
  ASSERT_TRUE(batch->insert("a", "batched"));
  ASSERT_TRUE(batch->commit());
  EXPECT_EQ(drain_all(kAgent, vellery),
            (std::vector<std::string>{"__REPLY_TO__:a\nafter", "__REPLY_TO__:a\nbatched"}));
}

INSTANTIATE_TEST_SUITE_P(Files, HeldSpool, ::testing::ValuesIn(kDisturbances),
                         [](const auto& info) { return std::string(info.param.name); });

// Commits through the held connection leave the log's checkpoint to the
// rest before a wait; the log must still end up short, not grow for ever.
TEST(HeldSpoolLog, IsCheckpointedAtRestAndKeepsEveryRow) {
  testing::ScopedTempHome home;
  const fs::path vellery = vellery_dir();
  SpoolConnection held{std::string(kAgent)};
  for (int n = 0; n < 40; ++n) ASSERT_TRUE(spool_message(held, "a", std::to_string(n), vellery));
  held.rest();
  EXPECT_EQ(fs::file_size(vellery / kAgent / "spool.db-wal"), 0u);
  const auto count = count_deliverable(kAgent, vellery);
  ASSERT_TRUE(count) << count.error().text;
  EXPECT_EQ(*count, 40);
}

std::int64_t synchronous_level(SpoolConnection& held, const fs::path& vellery) {
  auto connection = held.use(vellery);
  EXPECT_TRUE(connection);
  if (!connection) return -1;
  auto level = (*connection)->prepare("PRAGMA synchronous");
  EXPECT_TRUE(level && level->step().value_or(false));
  return level ? level->column_int64(0) : -1;
}

// The drains commit their marks unsynced; the messages stored through the
// same connection afterwards are synced at their commit as before.
TEST(HeldSpoolDrain, LeavesTheConnectionSyncingItsCommits) {
  testing::ScopedTempHome home;
  const fs::path vellery = vellery_dir();
  SpoolConnection held{std::string(kAgent)};
  ASSERT_TRUE(spool_message(held, "a", "one", vellery));
  const std::int64_t before = synchronous_level(held, vellery);
  EXPECT_EQ(drain_all(held, vellery), (std::vector<std::string>{"__REPLY_TO__:a\none"}));
  EXPECT_EQ(synchronous_level(held, vellery), before);
  ASSERT_TRUE(spool_message(held, "a", "two", vellery));
  EXPECT_EQ(drain_deliverable(held, vellery), (std::vector<std::string>{"__REPLY_TO__:a\ntwo"}));
  EXPECT_EQ(synchronous_level(held, vellery), before);
  ASSERT_TRUE(spool_message(held, "a", "three", vellery));
  std::vector<std::int64_t> ids;
  EXPECT_EQ(drain_all(held, vellery, DrainLimit{.unmarked = &ids}),
            (std::vector<std::string>{"__REPLY_TO__:a\nthree"}));
  ASSERT_TRUE(mark_delivered(held, vellery, ids));
  EXPECT_EQ(synchronous_level(held, vellery), before);
  EXPECT_EQ(drain_all(kAgent, vellery), std::vector<std::string>{}) << "marked by the held connection";
}

// A batch that leaves its commit unsynced, committed or rolled back, leaves
// the connection syncing the commits that come after it.
TEST(HeldSpoolBatch, ThatCommitsUnsyncedLeavesTheConnectionSyncingItsCommits) {
  testing::ScopedTempHome home;
  const fs::path vellery = vellery_dir();
  SpoolConnection held{std::string(kAgent)};
  const std::int64_t before = synchronous_level(held, vellery);
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    {
      auto batch = SpoolBatch::begin(held, vellery, BatchCommit::unsynced);
      ASSERT_TRUE(batch) << batch.error().text;
      ASSERT_TRUE(batch->insert("a", "batched"));
      if (commit) {
        ASSERT_TRUE(batch->commit());
      }
    }
    EXPECT_EQ(synchronous_level(held, vellery), before);
  }
  ASSERT_TRUE(held.sync_log(vellery));
  EXPECT_EQ(drain_all(kAgent, vellery), (std::vector<std::string>{"__REPLY_TO__:a\nbatched"}));
}

// The level a connection syncs at when nothing set one: the library's.
std::int64_t library_synchronous_level(const fs::path& scratch_file) {
  auto connection = sqlite::open_store(scratch_file);
  EXPECT_TRUE(connection);
  if (!connection) return -1;
  auto level = connection->prepare("PRAGMA synchronous");
  EXPECT_TRUE(level && level->step().value_or(false));
  return level ? level->column_int64(0) : -1;
}

// What a creation of the spool that was cut short can leave at its path.
struct Leftover {
  const char* name;
  void (*leave)(const fs::path& file);
};

void leave_store(const fs::path& file, const std::string& schema) {
  auto connection = sqlite::open_store(file);
  ASSERT_TRUE(connection) << connection.error().text;
  if (!schema.empty()) {
    ASSERT_TRUE(connection->execute(schema));
  }
}

const Leftover kLeftovers[] = {
    {"nothing", [](const fs::path&) {}},
    {"an_empty_file", [](const fs::path& file) { testing::write_text(file, ""); }},
    {"a_store_without_its_table", [](const fs::path& file) { leave_store(file, ""); }},
    {"a_table_from_before_the_later_columns",
     [](const fs::path& file) {
       leave_store(file,
                   "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body "
                   "TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
     }},
};

void PrintTo(const Leftover& leftover, std::ostream* out) { *out << leftover.name; }

class NewSpool : public ::testing::TestWithParam<Leftover> {};

// A new spool gets its table without a synced commit; the connection that
// made it still syncs the messages stored through it.
TEST_P(NewSpool, OpensToATableThatTakesMessagesAndSyncsThem) {
  testing::ScopedTempHome home;
  const fs::path vellery = vellery_dir();
  const fs::path directory = vellery / kAgent;
  ASSERT_TRUE(platform::make_directories(directory));
  GetParam().leave(directory / "spool.db");
  const std::int64_t library_level = library_synchronous_level(vellery / "other.db");
  SpoolConnection held{std::string(kAgent)};
  EXPECT_EQ(synchronous_level(held, vellery), library_level);
  ASSERT_TRUE(spool_message(held, "a", "kept", vellery));
  EXPECT_EQ(drain_all(held, vellery), (std::vector<std::string>{"__REPLY_TO__:a\nkept"}));
  EXPECT_EQ(drain_all(kAgent, vellery), std::vector<std::string>{}) << "marked delivered";
}

INSTANTIATE_TEST_SUITE_P(Leftovers, NewSpool, ::testing::ValuesIn(kLeftovers),
                         [](const auto& info) { return std::string(info.param.name); });

// Clearing a kept intent leaves the connection deleting as it did before:
// where the library overwrites deleted content, a message that expires
// afterwards leaves none of its text in the file.
TEST(HeldSpoolIntent, ClearingItLeavesLaterDeletionsOverwritten) {
  testing::ScopedTempHome home;
  const fs::path vellery = vellery_dir();
  const fs::path file = vellery / kAgent / "spool.db";
  SpoolConnection held{std::string(kAgent)};
  ASSERT_TRUE(spool_message(held, "a", "stays", vellery));
  {
    auto connection = held.use(vellery);
    ASSERT_TRUE(connection);
    auto secure = (*connection)->prepare("PRAGMA secure_delete");
    ASSERT_TRUE(secure && secure->step().value_or(false));
    if (secure->column_int64(0) != 1) GTEST_SKIP() << "this library leaves deleted content in place";
    // Several pages long, so that most of it lies in overflow pages.
    auto expired = (*connection)
                       ->prepare(
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES "
                           "('a', ?1, 1, 1, 0)");
    ASSERT_TRUE(expired && expired->bind(1, std::string(4 * 4096, 'S')) && expired->run());
  }
  {
    auto batch = SpoolBatch::begin(held, vellery);
    ASSERT_TRUE(batch) << batch.error().text;
    ASSERT_TRUE(batch->keep_intent(std::string(4 * 4096, 'I')));
    ASSERT_TRUE(batch->commit());
  }
  ASSERT_TRUE(clear_kept_intent(held, vellery));
  // The drain's purge deletes the expired message through the same connection.
  EXPECT_EQ(drain_all(held, vellery), (std::vector<std::string>{"__REPLY_TO__:a\nstays"}));
  held.close();
  {
    auto checkpointing = sqlite::open_store(file);
    ASSERT_TRUE(checkpointing);
    ASSERT_TRUE(checkpointing->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  std::string bytes = testing::read_text(file);
  if (const fs::path log = file.string() + "-wal"; fs::exists(log)) bytes += testing::read_text(log);
  EXPECT_EQ(bytes.find(std::string(256, 'S')), std::string::npos);
}

}  // namespace
}  // namespace vell
