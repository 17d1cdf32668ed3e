// The relay's side of the spool: what it takes is out of every listener's
// reach until it is marked, taken again until then, and what arrives
// through it is stored once per key and never taken to be sent on.

#include <gtest/gtest.h>

#include "common/spool/spool.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

class SpoolRelay : public ::testing::Test {
 protected:
  testing::ScopedTempDir dir;
  fs::path vellery = dir.path();

  std::vector<std::string> bodies_taken(std::size_t limit = 100) {
    const auto taken = take_for_relay("bob", vellery, limit);
    EXPECT_TRUE(taken);
    std::vector<std::string> bodies;
    if (taken) {
      for (const auto& row : *taken) bodies.push_back(row.body);
    }
    return bodies;
  }
};

using Bodies = std::vector<std::string>;

TEST_F(SpoolRelay, TakenRowsLeaveThePendingSetAndComeBackUntilMarked) {
  for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(spool_message("bob", "alice", body, vellery));
  EXPECT_EQ(bodies_taken(2), (Bodies{"one", "two"}));
  // A listener starting now finds only the row not taken.
  EXPECT_EQ(list_pending("bob", vellery)->size(), 1u);
  // A relay that stopped before marking them takes them again, oldest first.
  const auto again = take_for_relay("bob", vellery, 10);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ(drain_all("bob", vellery), std::vector<std::string>{});
  ASSERT_TRUE(mark_relayed("bob", vellery, {(*again)[0].id, (*again)[1].id}));
  EXPECT_EQ(bodies_taken(), (Bodies{"three"}));
  ASSERT_TRUE(mark_relayed("bob", vellery, {(*again)[2].id}));
  EXPECT_EQ(bodies_taken(), Bodies{});
  EXPECT_EQ(count_deliverable("bob", vellery), 0);
}

TEST_F(SpoolRelay, ArrivalsAreStoredOncePerKeyAndNeverTakenToBeSentOn) {
  const std::vector<RelayedMessage> first = {
      {"k1", "alice", "hi"}, {"k2", "", "plain"}, {"k1", "alice", "hi"}};
  EXPECT_EQ(spool_relayed("bob", vellery, first), 2u);
  // The server hands out the same messages again (an acknowledgement lost).
  EXPECT_EQ(spool_relayed("bob", vellery, {{"k2", "", "plain"}, {"k3", "carol", "new"}}), 1u);
  EXPECT_EQ(bodies_taken(), Bodies{});
  ASSERT_TRUE(spool_message("bob", "dave", "local", vellery));
  EXPECT_EQ(bodies_taken(), Bodies{"local"});
  EXPECT_EQ(drain_all("bob", vellery),
            (std::vector<std::string>{"__REPLY_TO__:alice\nhi", "plain", "__REPLY_TO__:carol\nnew"}));
  // Delivered now, the keys still hold while a redelivery may come.
  EXPECT_EQ(spool_relayed("bob", vellery, first), 0u);
}

}  // namespace
}  // namespace vell
