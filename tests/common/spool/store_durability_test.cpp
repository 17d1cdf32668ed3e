// The stores' connections close without a checkpoint, leaving committed
// transactions in the write-ahead log for the next connection to read back,
// and keep that log short by a truncating checkpoint once it reaches
// kWalCheckpointFrames frames (see open_store). These tests hold that up:
// what one process wrote is all there for a new process once the writer has
// ended (normally or abruptly), and the log does not grow without bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/time/clock.hpp"
#include "common/vellery/home.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAgent = "durable-agent";
using sqlite::kWalCheckpointFrames;

fs::path spool_file() { return vellery_dir() / kAgent / "spool.db"; }

std::uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

fs::path wal_of(const fs::path& database) {
  fs::path wal = database;
  wal += "-wal";
  return wal;
}

std::string body_of(int index) { return "durable message " + std::to_string(index); }

// The child cases: run only by the tests below, in a process of their own,
// in the parent's scratch home (QUV_HOME is inherited).

int count_from_environment() {
  const char* text = std::getenv("VELL_DURABILITY_ROWS");
  return text != nullptr ? std::atoi(text) : 0;
}

TEST(StoreDurabilityChild, DISABLED_WritesRowsAndExits) {
  const int rows = count_from_environment();
  ASSERT_GT(rows, 0);
  for (int index = 0; index < rows; ++index) {
    ASSERT_TRUE(spool_message(kAgent, "writer", body_of(index), vellery_dir()));
  }
  for (int index = 0; index < 10; ++index) {
    const platform::SocketAddress address{.host = "127.0.0.1",
                                          .port = static_cast<std::uint16_t>(40000 + index)};
    ASSERT_TRUE(register_agent("durable-peer-" + std::to_string(index), address, vellery_dir()));
  }
}

// Commits rows and ends the process at once, its connection never closed.
TEST(StoreDurabilityChild, DISABLED_CommitsRowsAndDiesWithTheConnectionOpen) {
  const int rows = count_from_environment();
  ASSERT_GT(rows, 0);
  ASSERT_TRUE(count_deliverable(kAgent, vellery_dir()));  // creates the spool
  auto connection = sqlite::open_store(spool_file());
  ASSERT_TRUE(connection);
  for (int index = 0; index < rows; ++index) {
    auto insert = connection->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, 0, 0)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, std::string_view("writer")));
    ASSERT_TRUE(insert->bind(2, body_of(index)));
    ASSERT_TRUE(insert->bind(3, static_cast<std::int64_t>(now_secs())));
    ASSERT_TRUE(insert->run());
  }
  std::_Exit(0);
}

class StoreDurability : public ::testing::Test {
 protected:
  // Runs a child case with VELL_DURABILITY_ROWS set; true when it passed.
  bool run_child(const std::string& test, int rows) {
    const testing::ScopedEnv count("VELL_DURABILITY_ROWS", std::to_string(rows));
    return testing::run_test_child("StoreDurabilityChild.DISABLED_" + test) == 0;
  }

  static void expect_all_rows(int rows) {
    const auto pending = list_pending(kAgent, vellery_dir());
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), static_cast<std::size_t>(rows));
    for (int index = 0; index < rows; ++index) {
      EXPECT_EQ((*pending)[index].body, body_of(index));
      EXPECT_EQ((*pending)[index].from_id, "writer");
    }
  }

  testing::ScopedTempHome home_;
};

TEST_F(StoreDurability, RowsLeftInTheLogByAnExitedWriterAreReadByANewProcess) {
  // Few enough rows that none of the writer's commits reached a checkpoint:
  // they exist only in the write-ahead log that its closes left behind.
  ASSERT_TRUE(run_child("WritesRowsAndExits", 3));
  EXPECT_GT(size_of(wal_of(spool_file())), 0u) << "the rows were expected in the log, not yet checkpointed";
  expect_all_rows(3);
  for (int index = 0; index < 10; ++index) {
    EXPECT_EQ(lookup_address("durable-peer-" + std::to_string(index), vellery_dir()),
              "127.0.0.1:" + std::to_string(40000 + index));
  }
}

TEST_F(StoreDurability, EveryRowOfManyOperationsOfAnExitedWriterIsReadByANewProcess) {
  ASSERT_TRUE(run_child("WritesRowsAndExits", 400));
  expect_all_rows(400);
  EXPECT_EQ(lookup_address("durable-peer-9", vellery_dir()), "127.0.0.1:40009");
}

TEST_F(StoreDurability, RowsCommittedByAWriterThatDiedWithItsConnectionOpenAreRead) {
  ASSERT_TRUE(run_child("CommitsRowsAndDiesWithTheConnectionOpen", 5));
  expect_all_rows(5);
  // And the store goes on working on top of what was recovered.
  ASSERT_TRUE(spool_message(kAgent, "writer", body_of(5), vellery_dir()));
  expect_all_rows(6);
}

// The log's size after each of many operations of every kind never exceeds
// what kWalCheckpointFrames allows, and the log is truncated along the way.
TEST_F(StoreDurability, TheLogStaysShortOverManyOperations) {
  ASSERT_TRUE(count_deliverable(kAgent, vellery_dir()));
  auto probe = sqlite::open_store(spool_file());
  ASSERT_TRUE(probe);
  auto page = probe->prepare("PRAGMA page_size");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->step().value_or(false));
  const auto page_size = static_cast<std::uintmax_t>(page->column_int64(0));
  // A commit adds a few frames to a log just below the threshold, then truncates it.
  const std::uintmax_t bound = 32 + (kWalCheckpointFrames + 8) * (page_size + 24);

  const fs::path spool_wal = wal_of(spool_file());
  const fs::path registry_wal = wal_of(vellery_dir() / ".registry");
  std::uintmax_t largest = 0;
  int truncated = 0;
  int delivered = 0;
  for (int index = 0; index < 300; ++index) {
    ASSERT_TRUE(spool_message(kAgent, "writer", body_of(index), vellery_dir()));
    if (index % 10 == 9) {
      const auto drained = drain_deliverable(kAgent, vellery_dir());
      ASSERT_TRUE(drained);
      delivered += static_cast<int>(drained->size());
    }
    const platform::SocketAddress address{.host = "127.0.0.1",
                                          .port = static_cast<std::uint16_t>(30000 + index)};
    ASSERT_TRUE(register_agent("peer-" + std::to_string(index % 7), address, vellery_dir()));
    for (const auto& wal : {spool_wal, registry_wal}) {
      const auto size = size_of(wal);
      largest = std::max(largest, size);
      if (size == 0) ++truncated;
    }
  }
  EXPECT_LE(largest, bound) << "page size " << page_size;
  EXPECT_GT(truncated, 0) << "the log was never truncated";
  EXPECT_EQ(delivered, 300);
  EXPECT_EQ(count_deliverable(kAgent, vellery_dir()).value_or(-1), 0);
}

// A log that another connection let grow long is checkpointed and truncated
// by the next store commit.
TEST_F(StoreDurability, ALongLogIsTruncatedByTheNextCommit) {
  ASSERT_TRUE(count_deliverable(kAgent, vellery_dir()));
  auto other = sqlite::Connection::open(spool_file());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(other->execute("PRAGMA wal_autocheckpoint=0"));
  for (int index = 0; index < 4 * kWalCheckpointFrames; ++index) {
    ASSERT_TRUE(
        other->execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES "
                       "('writer', 'x', 1, 0, 0)"));
  }
  ASSERT_GT(size_of(wal_of(spool_file())), 0u);
  ASSERT_TRUE(spool_message(kAgent, "writer", "the commit that checkpoints", vellery_dir()));
  EXPECT_EQ(size_of(wal_of(spool_file())), 0u);
  EXPECT_EQ(count_deliverable(kAgent, vellery_dir()).value_or(-1), 4 * kWalCheckpointFrames + 1);
}

// A checkpoint that meets a reader elsewhere does not wait for it: the
// commits go on at once, and the log is truncated once the reader is done.
TEST_F(StoreDurability, ACheckpointThatMeetsAReaderDoesNotWait) {
  ASSERT_TRUE(spool_message(kAgent, "writer", body_of(0), vellery_dir()));
  auto reader = sqlite::open_store(spool_file());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->execute("BEGIN"));
  {
    auto select = reader->prepare("SELECT COUNT(*) FROM messages");
    ASSERT_TRUE(select);
    ASSERT_TRUE(select->step().value_or(false));  // the read transaction now holds its snapshot
  }
  for (int index = 1; index <= kWalCheckpointFrames; ++index) {
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(spool_message(kAgent, "writer", body_of(index), vellery_dir()));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2)) << "commit " << index;
  }
  EXPECT_GT(size_of(wal_of(spool_file())), 0u);
  ASSERT_TRUE(reader->execute("COMMIT"));
  ASSERT_TRUE(spool_message(kAgent, "writer", body_of(kWalCheckpointFrames + 1), vellery_dir()));
  EXPECT_EQ(size_of(wal_of(spool_file())), 0u);
  EXPECT_EQ(count_deliverable(kAgent, vellery_dir()).value_or(-1), kWalCheckpointFrames + 2);
}

// Connections that find a new store together all get it: the first turns
// the empty file to WAL mode while the others wait for it rather than fail
// with "database is locked".
TEST_F(StoreDurability, ConnectionsOpeningANewStoreTogetherAllSucceed) {
  constexpr int kRounds = 20;
  constexpr int kOpeners = 12;
  fs::create_directories(vellery_dir());
  for (int round = 0; round < kRounds; ++round) {
    const fs::path file = vellery_dir() / ("fresh-" + std::to_string(round) + ".db");
    std::latch start(kOpeners);
    std::vector<std::string> failures(kOpeners);
    std::vector<std::thread> openers;
    for (int opener = 0; opener < kOpeners; ++opener) {
      openers.emplace_back([&, opener] {
        start.arrive_and_wait();
        auto connection = sqlite::open_store(file);
        if (!connection) {
          failures[opener] = "open: " + connection.error().text;
          return;
        }
        if (auto done = connection->execute("CREATE TABLE IF NOT EXISTS t (x INTEGER)"); !done) {
          failures[opener] = "create: " + done.error().text;
          return;
        }
        if (auto done = connection->execute("INSERT INTO t VALUES (1)"); !done) {
          failures[opener] = "insert: " + done.error().text;
        }
      });
    }
    for (std::thread& thread : openers) thread.join();
    for (int opener = 0; opener < kOpeners; ++opener) {
      EXPECT_EQ(failures[opener], "") << "round " << round << ", opener " << opener;
    }
  }
}

}  // namespace
}  // namespace vell
