#include "common/spool/spool_watch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/spool/spool.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "common/vellery/markers.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using Drain = SpoolWatch::Drain;

class SpoolWatchTest : public ::testing::Test {
 protected:
  testing::ScopedTempHome home;
  fs::path database = spool_path(agent_dir("a"));
  SpoolWatch watch{database};

  // Dates the store's files back, as if written long before the look.
  void age_files() {
    for (const char* suffix : {"", "-wal"}) {
      fs::path file = database;
      file += suffix;
      std::error_code error;
      if (fs::exists(file, error)) {
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(10));
      }
    }
  }

  // Runs a drain of `kind` after a look and records what it found.
  void drain_and_record(Drain kind) {
    const auto before = watch.look();
    const auto texts =
        kind == Drain::all ? drain_all("a", vellery_dir()) : drain_deliverable("a", vellery_dir());
    ASSERT_TRUE(texts);
    if (texts->empty()) {
      watch.found_empty(before, kind);
    } else {
      watch.forget();
    }
  }
};

TEST_F(SpoolWatchTest, ASettledEmptySpoolIsKnownEmptyUntilItIsWritten) {
  ASSERT_TRUE(spool_message("a", "b", "first", vellery_dir()));
  ASSERT_TRUE(drain_all("a", vellery_dir()));
  age_files();
  drain_and_record(Drain::deliverable);
  EXPECT_TRUE(watch.known_empty(watch.look(), Drain::deliverable));
  // Deferred rows would still be there for a drain of everything.
  EXPECT_FALSE(watch.known_empty(watch.look(), Drain::all));

  ASSERT_TRUE(spool_message("a", "b", "second", vellery_dir()));
  EXPECT_FALSE(watch.known_empty(watch.look(), Drain::deliverable));
}

TEST_F(SpoolWatchTest, AMissingSpoolIsKnownEmptyUntilASenderCreatesIt) {
  const auto missing = watch.look();
  ASSERT_FALSE(missing.database);
  watch.found_empty(missing, Drain::all);
  EXPECT_TRUE(watch.known_empty(watch.look(), Drain::all));
  ASSERT_TRUE(spool_message("a", "b", "hello", vellery_dir()));
  EXPECT_FALSE(watch.known_empty(watch.look(), Drain::all));
}

TEST_F(SpoolWatchTest, AFreshWriteTheRecheckTimeAndAForgetEachProveNothing) {
  ASSERT_TRUE(spool_message("a", "b", "first", vellery_dir()));
  ASSERT_TRUE(drain_all("a", vellery_dir()));
  // Written just now: a write within the same tick would leave the stamps alike.
  drain_and_record(Drain::all);
  EXPECT_FALSE(watch.known_empty(watch.look(), Drain::all));

  age_files();
  drain_and_record(Drain::all);
  SpoolWatch::Look later = watch.look();
  EXPECT_TRUE(watch.known_empty(later, Drain::all));
  later.steady += SpoolWatch::kRecheck;
  EXPECT_FALSE(watch.known_empty(later, Drain::all));

  watch.forget();
  EXPECT_FALSE(watch.known_empty(watch.look(), Drain::all));
}

// Moves everything in the store's log into the store and empties the log.
void empty_log(const fs::path& database) {
  auto store = sqlite::open_store(database);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// A listener reads the stamps from the vellery directory that its marker
// look found just before. Whatever makes the spool hold something new shows
// as a change there: a commit by another connection, the store replaced by
// another file while no log is left beside it, or another vellery directory
// at the same path.
TEST_F(SpoolWatchTest, StampsReadFromTheHeldVelleryDirectorySeeEveryChange) {
  struct Change {
    const char* name;
    std::function<void(const fs::path& vellery)> make;
  };
  const Change changes[] = {
      {"a commit by another connection",
       [](const fs::path& vellery) { ASSERT_TRUE(spool_message("a", "b", "new", vellery)); }},
      {"the store replaced by another file",
       [](const fs::path& vellery) {
         ASSERT_TRUE(spool_message("other", "b", "new", vellery));
         const fs::path other = spool_path(agent_path(vellery, "other"));
         empty_log(other);
         fs::rename(other, spool_path(agent_path(vellery, "a")));
       }},
      {"another vellery directory at the path",
       [](const fs::path& vellery) {
         fs::rename(vellery, vellery.parent_path() / "vellery.old");
         ASSERT_TRUE(spool_message("a", "b", "new", vellery));
       }},
  };
  for (const Change& change : changes) {
    testing::ScopedTempHome scratch;
    SpoolWatch held_watch{spool_path(agent_dir("a"))};
    AgentMarkers markers("a");
    const auto look = [&] {
      (void)markers.idle_ready();
      return held_watch.look(markers.held_vellery());
    };
    ASSERT_TRUE(spool_message("a", "b", "first", vellery_dir()));
    ASSERT_TRUE(drain_all("a", vellery_dir()));
    database = spool_path(agent_dir("a"));
    empty_log(database);  // so that the log stays as it is when the store beside it is replaced
    age_files();
    const auto before = look();
    ASSERT_NE(markers.held_vellery(), nullptr) << "a directory of ours is held";
    ASSERT_TRUE(drain_all("a", vellery_dir()));
    held_watch.found_empty(before, Drain::all);
    ASSERT_TRUE(held_watch.known_empty(look(), Drain::all)) << change.name;

    change.make(vellery_dir());
    EXPECT_FALSE(held_watch.known_empty(look(), Drain::all)) << change.name;
    const auto texts = drain_all("a", vellery_dir());
    ASSERT_TRUE(texts) << change.name;
    EXPECT_EQ(texts->size(), 1u) << change.name << ": the message the change brought";
  }
}

}  // namespace
}  // namespace vell
