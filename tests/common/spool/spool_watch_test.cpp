#include "common/spool/spool_watch.hpp"

#include <gtest/gtest.h>

#include "common/spool/spool.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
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

}  // namespace
}  // namespace vell
