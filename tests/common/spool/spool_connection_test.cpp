// The listener's held spool connection: what reaches the spool through it
// is what a fresh open would store or refuse, whatever happened to the
// spool's files while it was held.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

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
      if (commit) ASSERT_TRUE(batch->commit());
    }
    EXPECT_EQ(synchronous_level(held, vellery), before);
  }
  ASSERT_TRUE(held.sync_log(vellery));
  EXPECT_EQ(drain_all(kAgent, vellery), (std::vector<std::string>{"__REPLY_TO__:a\nbatched"}));
}

}  // namespace
}  // namespace vell
