#include "common/vellery/markers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "common/platform/fs.hpp"
#include "common/vellery/home.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class Markers : public ::testing::Test {
 protected:
  testing::ScopedTempHome home;
  fs::path dir = agent_dir("a");
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(Markers, IdleReadyAndStopMarkersAreSeenAndCleared) {
  EXPECT_FALSE(is_idle_ready("a"));
  set_idle_ready("a");
  EXPECT_TRUE(is_idle_ready("a"));
  EXPECT_EQ(read_text(dir / ".idle-ready"), "");
  clear_idle_ready("a");
  EXPECT_FALSE(is_idle_ready("a"));

  EXPECT_FALSE(stop_requested("a", vellery_dir()));
  write_text(dir / ".stop", "please");
  EXPECT_TRUE(stop_requested("a", vellery_dir()));
  clear_stop_request("a", vellery_dir());
  EXPECT_FALSE(stop_requested("a", vellery_dir()));
}

// The markers as a loop looks at them in every pass: each answer is the
// file system's at that call, under the vellery directory of that call.
TEST_F(Markers, HeldMarkersAnswerEachCallAfresh) {
  AgentMarkers markers("a");
  EXPECT_FALSE(markers.idle_ready());
  EXPECT_FALSE(markers.stop_requested());
  set_idle_ready("a");
  write_text(dir / ".stop", "");
  EXPECT_TRUE(markers.idle_ready());
  EXPECT_TRUE(markers.stop_requested());

  // Another directory at the agent's path, holding neither marker.
  fs::rename(dir, dir.parent_path() / "a.old");
  fs::create_directories(dir);
  EXPECT_FALSE(markers.idle_ready());
  EXPECT_FALSE(markers.stop_requested());

  // Another home: the markers of the agent there.
  testing::ScopedTempHome other;
  fs::create_directories(agent_dir("a"));
  set_idle_ready("a");
  EXPECT_EQ(markers.vellery(), other.home() / "vellery");
  EXPECT_TRUE(markers.idle_ready());
  EXPECT_FALSE(markers.stop_requested());
}

// The markers are found in the directory that the vellery path names at
// the call, however that directory came there; a directory that left the
// path answers for nothing any more, even though the loop looked into it
// the call before.
TEST_F(Markers, HeldMarkersFollowWhatTheVelleryPathNamesNow) {
  struct Change {
    const char* name;
    std::function<void(const fs::path& home)> make;
    bool idle_ready;  // what the markers say afterwards
    bool stop;
  };
  // A directory with only the idle-ready marker for "a", made elsewhere
  // and moved in at `path`.
  const auto move_in_fresh = [](const fs::path& path, const fs::path& vellery_inside) {
    const fs::path fresh = path.parent_path() / "fresh";
    fs::create_directories(fresh / vellery_inside / "a");
    write_text(fresh / vellery_inside / "a" / ".idle-ready", "");
    fs::rename(fresh, path);
  };
  const Change changes[] = {
      {"vellery replaced",
       [&](const fs::path& home) {
         fs::rename(home / "vellery", home / "vellery.old");
         move_in_fresh(home / "vellery", "");
       },
       true, false},
      {"home replaced",
       [&](const fs::path& home) {
         fs::rename(home, home.parent_path() / "home.old");
         move_in_fresh(home, "vellery");
       },
       true, false},
      {"vellery removed", [](const fs::path& home) { fs::remove_all(home / "vellery"); }, false, false},
      {"vellery moved away and back",
       [](const fs::path& home) {
         fs::rename(home / "vellery", home / "elsewhere");
         fs::rename(home / "elsewhere", home / "vellery");
       },
       true, true},
  };
  for (const Change& change : changes) {
    testing::ScopedTempHome scratch;
    fs::create_directories(agent_dir("a"));
    set_idle_ready("a");
    write_text(agent_dir("a") / ".stop", "");
    AgentMarkers markers("a");
    ASSERT_TRUE(markers.idle_ready()) << change.name;
    ASSERT_TRUE(markers.stop_requested()) << change.name;
    change.make(scratch.home());
    // Twice: the first call after the change looks afresh, the second
    // answers from what the first found.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(markers.stop_requested(), change.stop) << change.name << ", call " << call;
      EXPECT_EQ(markers.idle_ready(), change.idle_ready) << change.name << ", call " << call;
    }
    EXPECT_EQ(is_idle_ready("a"), change.idle_ready) << change.name;
    EXPECT_EQ(stop_requested("a", vellery_dir()), change.stop) << change.name;
  }
}

// The stop marker asked for right after a look: the marker itself is
// looked for at the call, in the directory that the look found and
// checked; the next look finds what the path names by then. Where the look
// cannot answer for the call (another home since, a vellery directory it
// had to make, Windows), the call looks at the directories itself.
TEST_F(Markers, StopAfterTheLastLookIsFoundWhereThatLookFoundTheDirectory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> before;  // before the look
    std::function<void(const fs::path& home)> after;   // between the look and the call
    bool stop;                                         // what the call says
    bool stop_at_next_look;
  };
  const bool pinned = !platform::windows_file_names();
  std::optional<testing::ScopedTempHome> other;
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"marker written after the look", nothing,
       [](const fs::path& home) { write_text(home / "vellery" / "a" / ".stop", ""); }, true, true},
      {"vellery replaced after the look", nothing,
       [](const fs::path& home) {
         fs::rename(home / "vellery", home / "vellery.old");
         write_text(home / "vellery" / "a" / ".stop", "");
       },
       !pinned, true},
      {"another home after the look", nothing,
       [&](const fs::path&) {
         other.emplace();
         write_text(other->home() / "vellery" / "a" / ".stop", "");
       },
       true, true},
      {"vellery made by the look",
       [](const fs::path& home) {
         write_text(home / "vellery" / "a" / ".stop", "");
         fs::rename(home / "vellery", home / "vellery.old");
       },
       nothing, false, false},
  };
  for (const Case& c : cases) {
    testing::ScopedTempHome scratch;
    fs::create_directories(agent_dir("a"));
    AgentMarkers markers("a");
    ASSERT_FALSE(markers.stop_requested()) << c.name;
    c.before(scratch.home());
    EXPECT_FALSE(markers.idle_ready()) << c.name;
    c.after(scratch.home());
    EXPECT_EQ(markers.stop_requested_after_last_look(), c.stop) << c.name;
    EXPECT_EQ(markers.stop_requested(), c.stop_at_next_look) << c.name;
    other.reset();  // before the scratch home puts the variable back
  }
}

TEST_F(Markers, WritesIntoAMissingAgentDirectoryFailSilently) {
  set_idle_ready("ghost");
  set_has_messages("ghost");
  write_status_file("ghost", 1, "msg");
  EXPECT_FALSE(is_idle_ready("ghost"));
  EXPECT_FALSE(fs::exists(agent_dir("ghost")));
}

TEST_F(Markers, HasMessagesTruncatesAnExistingMarker) {
  write_text(dir / ".has-messages", "stale content");
  set_has_messages("a");
  EXPECT_TRUE(fs::exists(dir / ".has-messages"));
  EXPECT_EQ(read_text(dir / ".has-messages"), "");
}

TEST_F(Markers, StatusFileHoldsTheExactLine) {
  write_text(dir / "status", "a much longer previous status line");
  write_status_file("a", 7, "msg");
  EXPECT_EQ(read_text(dir / "status"), "STATUS:a pid=7 mode=msg");
}

TEST_F(Markers, ClearAgentMarkersRemovesOnlyMarkersAndInboxMessages) {
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages", "info.json", "status",
                           "spool.db", "inbox/a.msg", "inbox/b.txt", "inbox/c.MSG", "inbox/.msg"}) {
    write_text(dir / name, "x");
  }
  clear_agent_markers(dir);
  for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  for (const char* kept : {"info.json", "status", "spool.db", "inbox/b.txt", "inbox/c.MSG", "inbox/.msg"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  clear_agent_markers(home.root() / "missing");  // nothing to do, nothing reported
}

}  // namespace
}  // namespace vell
