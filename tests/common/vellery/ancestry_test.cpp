/*
 * Checks the search for a host process among the ancestors of a process, and the parsing of one
 * stat line into a parent pid and a name. The table-driven walks call find_host_pid on hand-built
 * process tables that start at kSelf, so no real process takes part in them. Two live tests then
 * tie the same walk to the platform's snapshot and to resolve_parent_pid.
 */
#include "common/vellery/ancestry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"

namespace vell {
namespace {

using platform::ProcessInfo;
using platform::ProcessTable;

// The built chains count down from here in unsigned numbers, so it has to stay above the longest
// chain; that one has 12 names and ends at pid 89.
constexpr std::uint32_t kSelf = 100;

// A straight line of processes: kSelf, then its parent, grandparent, ...
// named in that order; the pids count down from kSelf, the oldest has parent 0.
ProcessTable chain(const std::vector<std::string>& names) {
  ProcessTable table;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto pid = static_cast<std::uint32_t>(kSelf - i);
    // Three names link 100 to 99 to 98 to 0, so a host n generations up has pid 100 - n.
    const std::uint32_t parent = i + 1 < names.size() ? pid - 1 : 0;
    table[pid] = ProcessInfo{parent, names[i]};
  }
  return table;
}

struct WalkCase {
  const char* name;
  ProcessTable table;
  std::optional<std::uint32_t> expected;
};
// GoogleTest finds this overload by argument-dependent lookup and shows a failing case by its
// name; without it the message would dump the object's bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class HostWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(HostWalk, FindsTheNearestHostOrTheDirectParent) {
  EXPECT_EQ(find_host_pid(GetParam().table, kSelf), GetParam().expected);
}

// Index 0 is the process itself and the other eleven names are its ancestors, so generation must
// lie between 1 and 11. With 0 the host name would land on the process's own entry.
std::vector<std::string> eleven_generations_with_host_at(std::size_t generation) {
  std::vector<std::string> names(12, "sh");
  names[0] = "vell";
  names[generation] = "claude";
  return names;
}

// The walk tests ten ancestors at most: a host at generation 10 is pid 90 and is found, while one
// at generation 11 would be pid 89 and gives the direct parent 99 instead. Letter case is ignored,
// and the name may end after the prefix or go on with a dot or a hyphen, but not with a letter. A
// direct parent that is missing from the table is still returned as a pid; the result is empty
// only where the process itself is missing or its parent is 0.
INSTANTIATE_TEST_SUITE_P(
    Tables, HostWalk,
    ::testing::Values(
        WalkCase{"ParentNamedInMixedCase", chain({"vell.exe", "Claude.exe", "explorer.exe"}), 99},
        WalkCase{"UpperCaseName", chain({"vell.exe", "CLAUDE", "init"}), 99},
        WalkCase{"ThirdAncestor", chain({"vell.exe", "cmd.exe", "node.exe", "claude.exe", "explorer.exe"}),
                 97},
        WalkCase{"NearestOfTwoHosts", chain({"vell", "claude-a", "claude-b", "init"}), 99},
        WalkCase{"NoHostGivesTheDirectParent", chain({"vell.exe", "cmd.exe", "node.exe", "explorer.exe"}),
                 99},
        WalkCase{"HostAtTheTenthGeneration", chain(eleven_generations_with_host_at(10)), 90},
        WalkCase{"HostAtTheEleventhGenerationIsOutOfReach", chain(eleven_generations_with_host_at(11)), 99},
        WalkCase{"OwnNameIsNeverTested", chain({"claude.exe", "cmd.exe", "explorer.exe"}), 99},
        WalkCase{"NameThatOnlyContainsThePrefix", chain({"vell", "myclaude.exe", "init"}), 99},
        WalkCase{"NameThatGoesOnAfterThePrefix", chain({"vell", "claudehelper.exe", "init"}), 99},
        WalkCase{"BarePrefix", chain({"vell", "sh", "claude"}), 98},
        WalkCase{"ShorterThanThePrefix", chain({"vell", "claud", "init"}), 99},
        WalkCase{"NonAsciiName", chain({"vell", "cl\xC3\xA4ude", "init"}), 99},
        WalkCase{"ParentMissingFromTheTable", ProcessTable{{kSelf, {7, "vell"}}}, 7},
        WalkCase{"GrandparentMissingFromTheTable", ProcessTable{{kSelf, {7, "vell"}}, {7, {3, "sh"}}}, 7},
        WalkCase{"OwnProcessMissing", ProcessTable{{7, {1, "claude"}}}, std::nullopt},
        WalkCase{"OwnParentIsZero", ProcessTable{{kSelf, {0, "vell"}}, {0, {0, "claude"}}}, std::nullopt},
        WalkCase{"EmptyTable", ProcessTable{}, std::nullopt},
        // 100 -> 7 -> 8 -> 7 -> ...: ends, and gives the direct parent.
        WalkCase{"CycleEndsTheWalk", ProcessTable{{kSelf, {7, "vell"}}, {7, {8, "sh"}}, {8, {7, "sh"}}}, 7},
        WalkCase{"CycleThroughItselfNeverTestsTheOwnName",
                 ProcessTable{{kSelf, {7, "claude"}}, {7, {kSelf, "sh"}}}, 7},
        WalkCase{"HostInsideACycleIsStillFound",
                 ProcessTable{{kSelf, {7, "vell"}}, {7, {8, "sh"}}, {8, {7, "Claude"}}}, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostWalk, LiveSnapshotHoldsTheRunningProcess) {
  const auto table = platform::process_table_snapshot();
  ASSERT_TRUE(table.has_value());
  const auto self = table->find(platform::current_pid());
  ASSERT_NE(self, table->end());
  const auto executable = platform::current_executable();
  ASSERT_TRUE(executable.has_value());
  // Linux keeps the first 15 bytes of the name, Windows the whole file name.
  const std::string stem = path_to_utf8(executable->stem()).substr(0, 15);
  // Comparing only the start suits both systems, since the Windows name still carries the
  // extension that stem() has dropped.
  EXPECT_TRUE(self->second.executable_name.starts_with(stem)) << self->second.executable_name;
}

TEST(HostWalk, LiveWalkStartsAtTheRunningProcess) {
  const auto table = platform::process_table_snapshot();
  ASSERT_TRUE(table.has_value());
  // The ancestors of a running test stay put between two snapshots. Under
  // Wine a process started from Linux has parent 0, and both give nothing.
  EXPECT_EQ(resolve_parent_pid(), find_host_pid(*table, platform::current_pid()));
}

struct StatCase {
  const char* name;
  std::string line;
  // Nothing here means that the line is refused as a whole, with no half-filled ProcessInfo.
  std::optional<ProcessInfo> expected;
};
void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }

class ProcStat : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcStat, ReadsTheParentAndTheNameUpToTheLastParenthesis) {
  EXPECT_EQ(platform::parse_proc_stat(GetParam().line), GetParam().expected);
}

// The name runs from the first opening to the last closing parenthesis, because a name may itself
// hold blanks, parentheses and digits. In the line for pid 8 the last closing one stands before "S
// 3", so the parent is 3, not the 9 or 10 inside the name. The parent must be a whole number that
// fits 32 bits: 4294967296 is one too large, and 12ab is refused rather than read as 12.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcStat,
    ::testing::Values(StatCase{"Plain", "1234 (bash) S 1200 1234 1234 34816 0\n", ProcessInfo{1200, "bash"}},
                      StatCase{"NameWithBlanksAndParentheses", "77 (a) b (c) R 5 77 77 0",
                               ProcessInfo{5, "a) b (c"}},
                      StatCase{"NameThatLooksLikeFields", "8 (x) S 9 (y) S 10 8) S 3 8 8",
                               ProcessInfo{3, "x) S 9 (y) S 10 8"}},
                      StatCase{"EmptyName", "9 () S 1 9", ProcessInfo{1, ""}},
                      StatCase{"ParentZero", "1 (init) S 0 1 1", ProcessInfo{0, "init"}},
                      StatCase{"ParentIsTheLastField", "4 (sh) S 3", ProcessInfo{3, "sh"}},
                      StatCase{"InvalidUtf8Replaced", "5 (a\xFF) S 2 5", ProcessInfo{2, "a\xEF\xBF\xBD"}},
                      StatCase{"NoParentheses", "5 sh S 2 5", std::nullopt},
                      StatCase{"NothingAfterTheName", "5 (sh)", std::nullopt},
                      StatCase{"ParentNotANumber", "5 (sh) S x 5", std::nullopt},
                      StatCase{"ParentTooLarge", "5 (sh) S 4294967296 5", std::nullopt},
                      StatCase{"ParentRunsIntoText", "5 (sh) S 12ab 5", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vell
