/*
 * Checks how the home directory is chosen from environment variables and created, which message
 * stops the thread when that fails, and how agent paths, display paths and session ids are formed.
 * The tests that set home variables themselves clear all of them first through NoHomeVariables, as
 * a value inherited from the user's environment could otherwise decide the answer. Failures are
 * seen through stop_text, which runs a call and returns the text it stopped with. Environment and
 * current directory belong to the whole process, so these tests must not run side by side in
 * threads.
 */
#include "common/vellery/home.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/platform/env.hpp"
#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"
#include "common/vellery/layout.hpp"
#include "support/temp_home.hpp"
#include "support/thread_stop.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScopedTempDir;

// Clears every variable the home is resolved from, for the life of the object.
struct NoHomeVariables {
  // An object of this type has to be declared before a test's own ScopedEnv objects; the other way
  // round it would clear the values just set.
  ScopedEnv quv{"QUV_HOME", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv home{"HOME", std::nullopt};
};

using testing::stop_text;

TEST(HomeDir, QuvHomeIsUsedAsIsAndCreatedWithItsParents) {
  ScopedTempDir dir;
  NoHomeVariables none;
  const fs::path nested = dir.path() / "a" / "b" / "home";
  ScopedEnv quv("QUV_HOME", path_to_utf8(nested));
  EXPECT_EQ(home_dir(), nested);
  EXPECT_TRUE(fs::is_directory(nested));
}

TEST(HomeDir, EmptyVariablesCountAsAbsent) {
  ScopedTempDir dir;
  NoHomeVariables none;
  ScopedEnv quv("QUV_HOME", "");
  ScopedEnv local("LOCALAPPDATA", path_to_utf8(dir.path() / "local"));
  EXPECT_EQ(home_dir(), dir.path() / "local" / "quv");

  // Lies over the value set above, so LOCALAPPDATA now counts as absent and USERPROFILE is used,
  // with AppData/Local added to it.
  ScopedEnv empty_local("LOCALAPPDATA", "");
  ScopedEnv profile("USERPROFILE", path_to_utf8(dir.path() / "user"));
  EXPECT_EQ(home_dir(), dir.path() / "user" / "AppData" / "Local" / "quv");
  EXPECT_TRUE(fs::is_directory(dir.path() / "user" / "AppData" / "Local" / "quv"));
}

TEST(HomeDir, EmptyUserProfileGivesARelativeHome) {
  ScopedTempDir dir;
  NoHomeVariables none;
  ScopedEnv profile("USERPROFILE", "");
  const fs::path before = fs::current_path();
  // An empty USERPROFILE is taken as it is, unlike the two variables above, and leaves a relative
  // home that is created below the current directory. Moving into the scratch directory keeps that
  // AppData out of wherever the tests were started. The move back comes before the checks, and
  // before the scratch directory is removed.
  fs::current_path(dir.path());
  const fs::path home = home_dir();
  fs::current_path(before);
  EXPECT_EQ(home, fs::path("AppData") / "Local" / "quv");
  EXPECT_TRUE(fs::is_directory(dir.path() / "AppData" / "Local" / "quv"));
}

TEST(HomeDir, WithoutAnyVariableStopsOrFallsBackToTheDataHome) {
  NoHomeVariables none;
  if (platform::windows_file_names()) {
    EXPECT_EQ(stop_text([] { (void)home_dir(); }),
              "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
    return;
  }
  // HOME is cleared as well, so there is nothing to fall back to. A search with rfind from
  // position 0 can match only there, so a result of 0 means that the message starts with this
  // text.
  EXPECT_EQ(
      stop_text([] { (void)home_dir(); }).rfind("LOCALAPPDATA or USERPROFILE must be set on Windows: ", 0),
      0u);
  ScopedTempDir dir;
  {
    ScopedEnv home("HOME", path_to_utf8(dir.path() / "h"));
    // A relative XDG_DATA_HOME is passed over, so the home comes from HOME with .local/share
    // added.
    ScopedEnv relative_xdg("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(home_dir(), dir.path() / "h" / ".local" / "share" / "quv");
  }
  // The scope of HOME has ended, so an absolute XDG_DATA_HOME is enough by itself.
  ScopedEnv xdg("XDG_DATA_HOME", path_to_utf8(dir.path() / "xdg"));
  EXPECT_EQ(home_dir(), dir.path() / "xdg" / "quv");
}

TEST(HomeDir, UncreatableDirectoriesStopTheThreadWithTheirMessage) {
  ScopedTempDir dir;
  NoHomeVariables none;
  // A plain file cannot hold directories, so any path below it fails to be created without a
  // change of access rights.
  ASSERT_TRUE(platform::write_file(dir.path() / "file", "x"));
  {
    ScopedEnv quv("QUV_HOME", path_to_utf8(dir.path() / "file" / "home"));
    EXPECT_EQ(stop_text([] { (void)home_dir(); }).rfind("Failed to create QUV_HOME directory: ", 0), 0u);
  }
  {
    // The home would be file/quv here. Its message differs from the one above, which tells a home
    // given by QUV_HOME from one derived from another variable.
    ScopedEnv local("LOCALAPPDATA", path_to_utf8(dir.path() / "file"));
    EXPECT_EQ(stop_text([] { (void)home_dir(); }).rfind("Failed to create quv home directory: ", 0), 0u);
  }
  // A file standing where the home should be counts as existing; the
  // directories inside it then cannot be made.
  ScopedEnv quv("QUV_HOME", path_to_utf8(dir.path() / "file"));
  EXPECT_EQ(home_dir(), dir.path() / "file");
  const std::string vellery = stop_text([] { (void)vellery_dir(); });
  EXPECT_EQ(vellery.rfind("Failed to create vellery directory: ", 0), 0u) << vellery;
  // Longer than the fixed part, so some reason has to follow the colon.
  EXPECT_GT(vellery.size(), std::string("Failed to create vellery directory: ").size());
  EXPECT_EQ(stop_text([] { (void)pulses_dir(); }).rfind("Failed to create pulse directory: ", 0), 0u);
}

TEST(AgentPaths, NameFilesUnderVelleryWithoutCreatingTheAgentDirectory) {
  testing::ScopedTempHome home;
  EXPECT_EQ(info_json_path(agent_dir("a")), home.home() / "vellery" / "a" / "info.json");
  EXPECT_EQ(ready_path(agent_dir("a")), home.home() / "vellery" / "a" / "ready");
  EXPECT_EQ(pulses_dir(), home.home() / "pulses");
  EXPECT_TRUE(fs::is_directory(home.home() / "vellery"));
  EXPECT_TRUE(fs::is_directory(home.home() / "pulses"));
  EXPECT_FALSE(fs::exists(home.home() / "vellery" / "a"));
}

// A held vellery directory answers each call as vellery_dir() answers at
// that moment, whatever changed since the call before: the home's variable
// or the directories themselves. An answer is the path, or the text of the
// stop.
TEST(HeldVelleryDir, AnswersEachCallAsVelleryDirDoesThen) {
  struct Change {
    const char* name;
    bool posix_only;  // owners, rights and links are told on POSIX alone
    // Runs after the held object has answered once, so an answer merely remembered from that call
    // would now be wrong.
    std::function<void(const fs::path& root)> make;
    std::function<std::string(const fs::path& root)> answer;  // what the answer starts with
  };
  // These two build expected answers in the same form that the answer lambda below gives to real
  // ones, so both can be compared as text.
  const auto path_answer = [](const fs::path& path) { return "path " + path_to_utf8(path); };
  const auto refusal = [](const fs::path& path, std::string_view why) {
    return fmt::format("stop Refusing to use {}: {}", display_path(path), why);
  };
  const Change changes[] = {
      {"another home", false,
       [](const fs::path& root) { ASSERT_TRUE(platform::set_env("QUV_HOME", path_to_utf8(root / "other"))); },
       [&](const fs::path& root) { return path_answer(root / "other" / "vellery"); }},
      {"vellery removed", false, [](const fs::path& root) { fs::remove_all(root / "home" / "vellery"); },
       [&](const fs::path& root) { return path_answer(root / "home" / "vellery"); }},
      {"home replaced by a file", false,
       [](const fs::path& root) {
         fs::remove_all(root / "home");
         testing::write_text(root / "home", "x");
       },
       [](const fs::path&) { return std::string("stop Failed to create vellery directory: "); }},
      {"home open to others", true,
       [](const fs::path& root) {
         fs::permissions(root / "home", fs::perms::all, fs::perm_options::replace);
       },
       [&](const fs::path& root) { return refusal(root / "home", "other users can write to it"); }},
      {"vellery replaced by a link", true,
       [](const fs::path& root) {
         // The link leads to the real directory, so the path would still work; the refusal is
         // about the link itself and not about a missing target.
         fs::rename(root / "home" / "vellery", root / "home" / "real");
         fs::create_directory_symlink(root / "home" / "real", root / "home" / "vellery");
       },
       [&](const fs::path& root) { return refusal(root / "home" / "vellery", "it is a link"); }},
  };
  // Turns either outcome into one text. When the call returns, stop_text gives "<no stop>" and
  // text has been filled; when it stops, text stays empty and the stop message is used.
  const auto answer = [&](auto&& call) {
    std::string text;
    const std::string stop = stop_text([&] { text = path_answer(call()); });
    return stop == "<no stop>" ? text : "stop " + stop;
  };
  for (const Change& change : changes) {
    if (change.posix_only && platform::windows_file_names()) continue;
    ScopedTempDir dir;
    NoHomeVariables none;
    ScopedEnv quv("QUV_HOME", path_to_utf8(dir.path() / "home"));
    HeldVelleryDir held;
    // This first call gives the object something to hold. Without it, the changed state would be
    // the first one it sees and nothing could be out of date.
    ASSERT_EQ(held.get(), dir.path() / "home" / "vellery") << change.name;
    change.make(dir.path());
    // The held object has to answer before the plain vellery_dir() call. In the case where vellery
    // was removed, the plain call creates it again and would hide a held path that no longer
    // exists.
    const std::string held_answer = answer([&] { return held.get(); });
    EXPECT_TRUE(held_answer.starts_with(change.answer(dir.path()))) << change.name << ": " << held_answer;
    EXPECT_EQ(held_answer, answer([] { return vellery_dir(); })) << change.name;
    std::error_code ignored;  // so that the scratch directory can be removed
    fs::permissions(dir.path() / "home", fs::perms::owner_all, fs::perm_options::replace, ignored);
  }
}

// Where the backslash separates names (Windows) it becomes a slash; elsewhere
// it is part of a file name and stays, or the text would name another file.
TEST(DisplayPath, UsesForwardSlashesAndDropsTheExtendedPrefix) {
  struct Case {
    const char* input;
    const char* on_windows;
    const char* elsewhere;
  };
  const bool windows = fs::path::preferred_separator == '\\';
  // The extended prefix is dropped only when complete: with its last backslash missing it stays
  // and just has its separators turned. Nothing else is tidied up, so a trailing separator and the
  // dot components survive.
  for (const Case& c : {Case{"\\\\?\\C:\\work\\x", "C:/work/x", "\\\\?\\C:\\work\\x"},
                        Case{"C:\\a\\b\\", "C:/a/b/", "C:\\a\\b\\"}, Case{"\\\\?\\", "", "\\\\?\\"},
                        Case{"\\\\?", "//?", "\\\\?"}, Case{"/srv/a b/c", "/srv/a b/c", "/srv/a b/c"},
                        Case{"rel\\.\\..\\x", "rel/./../x", "rel\\.\\..\\x"},
                        Case{"/tmp/a\\b.md", "/tmp/a/b.md", "/tmp/a\\b.md"}}) {
    EXPECT_EQ(display_path(path_from_utf8(c.input)), windows ? c.on_windows : c.elsewhere) << c.input;
  }
}

TEST(SessionId, IsNanosecondsAndProcessId) {
  const std::string first = new_session_id();
  const std::string second = new_session_id();
  const std::string suffix = "-" + std::to_string(platform::current_pid());
  for (const auto& id : {first, second}) {
    ASSERT_TRUE(id.ends_with(suffix)) << id;
    const std::string nanos = id.substr(0, id.size() - suffix.size());
    // Nanoseconds counted from 1970 have had 19 digits since 2001, so a count in microseconds,
    // with 16, would fail here.
    EXPECT_GE(nanos.size(), 19u) << id;
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << id;
  }
  // Both ids share the process suffix, so the number in front has to differ even between two calls
  // in quick succession.
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace vell
