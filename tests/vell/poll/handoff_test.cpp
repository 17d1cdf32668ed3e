/*
 * Checks the argument list and environment made for a handoff, then the drop files found for an
 * agent. The environment test sets variables through ScopedEnv before it asks for the environment,
 * because handoff_environment takes no arguments and builds on the process's own. The drop-file
 * test passes what find_drop_files returns on to file_drop_event, so a path is followed from disk
 * to the escaped attribute.
 */
#include "vell/poll/handoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "common/text/utf8.hpp"
#include "support/temp_home.hpp"
#include "vell/poll/drop_files.hpp"
#include "vell/poll/output.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, and a plain char above 0x7F may be
  // negative, hence the cast.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(HandoffArguments, NameTheAgentAndOneStateFlag) {
  using Arguments = std::vector<std::string>;
  EXPECT_EQ(handoff_arguments("a", false, false), (Arguments{"poll", "a", "listen"}));
  EXPECT_EQ(handoff_arguments("a", false, true), (Arguments{"poll", "a", "listen", "--live"}));
  EXPECT_EQ(handoff_arguments("a", true, false), (Arguments{"poll", "a", "listen", "--psyche"}));
  // When both flags are set, --psyche wins and --live is left out.
  EXPECT_EQ(handoff_arguments("a", true, true), (Arguments{"poll", "a", "listen", "--psyche"}));
}

TEST(HandoffEnvironment, HoldsEachMarkerOnceWhateverItsSpellingWas) {
  testing::ScopedEnv child("vell_Handoff_Child", "0");
  testing::ScopedEnv guard("Quv_Trampoline_Guard", "no");
  testing::ScopedEnv other("VELL_HANDOFF_TEST_OTHER", "kept");
  const Environment environment = handoff_environment();
  for (const char* name : {"VELL_HANDOFF_CHILD", "QUV_TRAMPOLINE_GUARD"}) {
    // Names are compared in upper case, so a marker left behind in its old spelling would be
    // counted as a second one.
    const auto count = std::count_if(environment.begin(), environment.end(),
                                     [&](const auto& pair) { return upper(pair.first) == name; });
    EXPECT_EQ(count, 1) << name;
  }
  // Guards the index below: with fewer than two entries, size() - 2 would wrap round.
  ASSERT_GE(environment.size(), 2u);
  EXPECT_EQ(environment[environment.size() - 2],
            (std::pair<std::string, std::string>{"VELL_HANDOFF_CHILD", "1"}));
  EXPECT_EQ(environment.back(), (std::pair<std::string, std::string>{"QUV_TRAMPOLINE_GUARD", "1"}));
  EXPECT_NE(std::find(environment.begin(), environment.end(),
                      std::pair<std::string, std::string>{"VELL_HANDOFF_TEST_OTHER", "kept"}),
            environment.end());
}

TEST(DropFiles, AreFoundCommuneFirstWithDisplayPaths) {
  testing::ScopedTempDir dir;
  // The ampersand has to stay as it is in the display path and become &amp; only in the event.
  const fs::path drop_dir = dir.path() / "a&b" / ".claude";
  EXPECT_TRUE(find_drop_files(drop_dir, "ag").empty()) << "a missing directory holds no drop files";
  // The signoff file is written first, so finding commune first cannot come from the order of
  // creation.
  testing::write_text(drop_dir / "ag-signoff.md", "bye");
  testing::write_text(drop_dir / "ag-commune.md", "hello");
  testing::write_text(drop_dir / "other-commune.md", "not ours");
  const auto found = find_drop_files(drop_dir, "ag");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, "commune");
  EXPECT_EQ(found[1].kind, "signoff");
  for (const auto& drop : found) {
    EXPECT_EQ(drop.display_path.find('\\'), std::string::npos) << drop.display_path;
    // This is how the Windows extended-length prefix would look once its backslashes were turned
    // into slashes.
    EXPECT_FALSE(drop.display_path.starts_with("//?/")) << drop.display_path;
    EXPECT_TRUE(drop.display_path.ends_with("a&b/.claude/ag-" + drop.kind + ".md")) << drop.display_path;
  }
  const std::string event = file_drop_event(found[0].kind, found[0].display_path, "ag");
  EXPECT_NE(event.find("a&amp;b/.claude/ag-commune.md\""), std::string::npos) << event;
  EXPECT_EQ(companion_id("ag"), "ag-psyche");
}

}  // namespace
}  // namespace vell
