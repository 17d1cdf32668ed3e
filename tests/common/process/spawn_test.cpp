/*
 * Checks how child processes are started: the command line and environment block built as UTF-16,
 * the choice of variables to pass on, exit statuses and inherited descriptors. The pure functions
 * are compared with literal results. The remaining tests start the helper program test_child,
 * whose first argument is a mode, and look at its exit status or at what it wrote. ChildTest gives
 * such tests a scratch directory and reads the helper's JSON report back. The helper must stand in
 * the directory of the test binary.
 */
#include "common/process/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#ifdef _WIN32
#include <io.h>
#endif

#include "common/platform/child_launch.hpp"
#include "common/platform/env.hpp"
#include "common/platform/os_error.hpp"
#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using namespace std::string_view_literals;

// Takes the directory and the .exe suffix from the running test binary, so the same code finds the
// helper on each platform.
fs::path test_child() {
  const auto self = platform::current_executable();
  fs::path child = self->parent_path() / "test_child";
  if (self->extension() == ".exe") child += ".exe";
  return child;
}

// Wine adds these to every process it starts, also to one given an explicit
// environment block; Windows itself adds nothing.
bool added_by_wine(std::string_view name) {
  // Static, so the answer is fixed at the first call; changing the variable later in the process
  // has no effect.
  static const bool under_wine = platform::get_env("WINECONFIGDIR").has_value();
  static const std::set<std::string, std::less<>> kNames{"SystemDrive",    "SystemRoot",   "WINECONFIGDIR",
                                                         "WINEDATADIR",    "WINEHOMEDIR",  "WINEDEBUG",
                                                         "WINEUSERLOCALE", "WINEUSERNAME", "WINELOADER"};
  // The prefix is 10 characters long. The size check is needed because all_of is true for an empty
  // range: WINEDLLDIR0 matches, the bare WINEDLLDIR does not.
  const bool dll_directory =
      name.starts_with("WINEDLLDIR") && name.size() > 10 &&
      std::ranges::all_of(name.substr(10), [](char c) { return c >= '0' && c <= '9'; });
  // Outside Wine the answer is false for every name, so a stray variable still fails the test that
  // calls this.
  return under_wine && (kNames.contains(name) || dll_directory);
}

// Runs test_child with a mode whose report file comes first, and reads
// the report back; its exit status must be 0.
class ChildTest : public ::testing::Test {
 protected:
  // The child receives the mode, the report path and then the extra arguments, in that order. The
  // default environment is the empty list, which means that the child inherits ours.
  json run_reporting(const std::string& mode, std::vector<std::string> extra = {},
                     const Environment& environment = {}) {
    const fs::path report = dir_.path() / "report.json";
    // A report left by an earlier run in this test must not pass for the new one.
    fs::remove(report);
    std::vector<std::string> arguments{mode, path_to_utf8(report)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto status = spawn_and_wait(test_child(), arguments, environment);
    EXPECT_EQ(status, 0) << (status ? "" : status.error());
    // With exceptions off, text that is not JSON gives a discarded value, which the callers'
    // is_array() checks reject.
    return json::parse(testing::read_text(report), nullptr, false);
  }

  ScopedTempDir dir_;
};

// The whole expected line for program p with one argument. The closing NUL is part of the string,
// so it has to be appended as a character.
std::u16string quoted_alone(std::u16string_view quoted) { return u"\"p\" " + std::u16string(quoted) + u'\0'; }

// The program path and each argument are quoted, also where no space calls for it. The NUL is
// added apart from the literal because converting a plain literal to a string stops at the first
// NUL.
TEST(CommandLine, HandoffCommandIsFiveQuotedItems) {
  EXPECT_EQ(
      build_command_line(path_from_utf8("C:\\Program Files\\vell\\vell.exe"),
                         {"poll", "agent-7", "listen", "--live"}),
      std::u16string(u"\"C:\\Program Files\\vell\\vell.exe\" \"poll\" \"agent-7\" \"listen\" \"--live\"") +
          u'\0');
}

// A backslash matters only in a run that ends at a quote, where the run is doubled. One trailing
// backslash becomes two, as otherwise it would escape the closing quote. A byte that is not valid
// UTF-8 turns into U+FFFD.
TEST(CommandLine, ArgumentsAreQuotedByTheStandardSplittingRules) {
  struct Case {
    std::string argument;
    std::u16string quoted;
  };
  const Case cases[] = {
      {"plain", u"\"plain\""},
      {"", u"\"\""},
      {"two words", u"\"two words\""},
      {"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {"trailing\\", u"\"trailing\\\\\""},
      {"a\\\\b", u"\"a\\\\b\""},            // backslashes not before a quote stay as they are
      {"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},  // two backslashes, a quote: four, an escaped quote
      {"\\\\\\", u"\"\\\\\\\\\\\\\""},      // only backslashes: all doubled before the closing quote
      {"\"", u"\"\\\"\""},
      {"caf\xC3\xA9 \xF0\x9F\x8E\x89", u"\"caf\u00E9 \U0001F389\""},
      {"bad\xFF", u"\"bad\uFFFD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_command_line(path_from_utf8("p"), {c.argument}), quoted_alone(c.quoted)) << c.argument;
  }
  // Without arguments no space follows the program.
  EXPECT_EQ(build_command_line(path_from_utf8("p"), {}), std::u16string(u"\"p\"") + u'\0');
}

// The round trip for the awkward strings above: where a command line is built, the child's own
// splitting must undo the quoting exactly. The comparison is of whole arrays, so a lost, merged or
// reordered argument fails too.
TEST_F(ChildTest, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> arguments{
      "poll",   "",   "two words", "say \"hi\"", "trailing\\",  "a\\\\\"b",
      "\\\\\\", "\"", "a\\b c\\",  "\t tab",     "line\nbreak", "caf\xC3\xA9 \xF0\x9F\x8E\x89",
      "--live"};
  EXPECT_EQ(run_reporting("args", arguments), json(arguments));
}

TEST(EnvironmentBlock, EachPairNulTerminatedThenOneMoreNul) {
  // The sv suffix keeps the embedded NULs; a plain literal would end after B=2. Pairs stay in the
  // given order, and the second B is neither merged nor sorted. Take care when editing: a digit
  // from 0 to 7 right after \0 would be read as part of the escape.
  const std::u16string expected(u"B=2\0A=1\0B=3\0EMPTY=\0=C:=C:\\dir\0N\u00DC=\u2713\0\0"sv);
  EXPECT_EQ(build_environment_block({{"B", "2"},
                                     {"A", "1"},
                                     {"B", "3"},
                                     {"EMPTY", ""},
                                     {"=C:", "C:\\dir"},
                                     {"N\xC3\x9C", "\xE2\x9C\x93"}}),
            expected);
  // No variables gives no block at all rather than an empty one, in line with an empty list
  // meaning "inherit" when a child is started.
  EXPECT_EQ(build_environment_block({}), std::nullopt);
}

TEST(SplitEnvironment, SplitsAtTheFirstEqualsSignAfterTheFirstCharacter) {
  // The search for the equals sign starts at the second character, so =C:=C:\dir has the name =C:
  // and B==b has the value =b. Entries without such a sign, like NOVALUE and =X, are dropped. Both
  // values of A are kept, in order.
  const std::vector<std::string> entries{"A=1", "=C:=C:\\dir", "NOVALUE", "",    "=",
                                         "=X",  "B==b",        "EMPTY=",  "A=2", "PATH=/bin:/usr/bin"};
  const Environment expected{{"A", "1"},    {"=C:", "C:\\dir"}, {"B", "=b"},
                             {"EMPTY", ""}, {"A", "2"},         {"PATH", "/bin:/usr/bin"}};
  EXPECT_EQ(split_environment(entries), expected);
}

TEST(EnvironmentWithout, DropsEverySpellingOfTheNameAndKeepsTheOrder) {
  ScopedEnv first("VELL_SPAWN_TEST_A", "first");
  ScopedEnv lower("quv_trampoline_guard", "lower");
  // The name to be removed is a prefix of this one, so a prefix match would wrongly drop it.
  ScopedEnv longer("QUV_TRAMPOLINE_GUARD_NOT", "kept");
  ScopedEnv last("VELL_SPAWN_TEST_B", "last");

  Environment everything = environment_without({});
  // Knows both spellings, as the test process may itself have been started with the upper-case
  // variable.
  const auto guard = [](const auto& variable) {
    return variable.first == "quv_trampoline_guard" || variable.first == "QUV_TRAMPOLINE_GUARD";
  };
  ASSERT_TRUE(std::ranges::any_of(everything, guard));
  const auto a =
      std::ranges::find(everything, std::pair<std::string, std::string>{"VELL_SPAWN_TEST_A", "first"});
  const auto b =
      std::ranges::find(everything, std::pair<std::string, std::string>{"VELL_SPAWN_TEST_B", "last"});
  ASSERT_NE(a, everything.end());
  ASSERT_NE(b, everything.end());
  // Holds whether the system lists variables as they were set or by name. The check has to come
  // before the erase below, which moves elements and invalidates both iterators.
  EXPECT_LT(a, b);

  const Environment without = environment_without({"Other", "QUV_TRAMPOLINE_GUARD"});
  std::erase_if(everything, guard);
  // Comparing the full lists shows that nothing else went missing and that the order is unchanged.
  EXPECT_EQ(without, everything);
  EXPECT_NE(
      std::ranges::find(without, std::pair<std::string, std::string>{"QUV_TRAMPOLINE_GUARD_NOT", "kept"}),
      without.end());
}

TEST(EnvironmentWithout, LeavesOutVariablesThatAreNotValidUnicode) {
  ScopedEnv valid("VELL_SPAWN_TEST_VALID", "ok");
  if (!platform::set_env("VELL_SPAWN_TEST_RAW", "bad\xFF")) {
    GTEST_SKIP() << "set_env takes Unicode text here; only a raw UTF-16 call could make such a variable";
  }
  // Taken while the raw variable is still set. It is unset before the checks, so it does not leak
  // into later tests.
  const Environment environment = environment_without({});
  (void)platform::unset_env("VELL_SPAWN_TEST_RAW");
  EXPECT_TRUE(
      std::ranges::none_of(environment, [](const auto& v) { return v.first == "VELL_SPAWN_TEST_RAW"; }));
  EXPECT_NE(
      std::ranges::find(environment, std::pair<std::string, std::string>{"VELL_SPAWN_TEST_VALID", "ok"}),
      environment.end());
}

TEST_F(ChildTest, EmptyEnvironmentListInheritsOurs) {
  ScopedEnv marker("VELL_SPAWN_TEST_INHERITED", "yes \xE2\x9C\x93");
  const json entries = run_reporting("env");
  ASSERT_TRUE(entries.is_array());
  EXPECT_NE(std::ranges::find(entries, json("VELL_SPAWN_TEST_INHERITED=yes \xE2\x9C\x93")), entries.end());
  // Everything we have reaches the child, not just the new variable.
  for (const auto& entry : platform::environment_entries()) {
    EXPECT_NE(std::ranges::find(entries, json(entry)), entries.end()) << entry;
  }
}

TEST_F(ChildTest, NonEmptyEnvironmentListIsAllTheChildHas) {
  ScopedEnv marker("VELL_SPAWN_TEST_INHERITED", "must not reach the child");
  const Environment environment{{"VELL_ONE", "1"}, {"VELL_TWO", "two words \xC3\xA9"}, {"VELL_EMPTY", ""}};
  const json entries = run_reporting("env", {}, environment);
  ASSERT_TRUE(entries.is_array());
  std::vector<std::string> seen;
  for (const auto& entry : entries) {
    const std::string text = entry.get<std::string>();
    // The name ends at the first equals sign. An entry such as =C:=C:\dir would give an empty
    // name, which is not on Wine's list, and so would count as unexpected.
    if (!added_by_wine(text.substr(0, text.find('=')))) seen.push_back(text);
  }
  // The order in which the child lists its variables does not matter here; the expected list is
  // therefore alphabetical.
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"VELL_EMPTY=", "VELL_ONE=1", "VELL_TWO=two words \xC3\xA9"}));
}

TEST(SpawnAndWait, ReturnsTheChildsExitCode) {
  struct Case {
    std::string code;
    int expected;
  };
  std::vector<Case> cases{{"0", 0}, {"3", 3}, {"42", 42}};
#ifdef _WIN32
  // 259 is also the code that means "still active"; codes are signed 32-bit.
  cases.push_back({"259", -1});
  // As an unsigned 32-bit number this code is 3221225477; it must come back as the negative value
  // with the same bits.
  cases.push_back({"-1073741819", -1073741819});
#endif
  for (const auto& c : cases) {
    // The result holds either a status or an error, and an error equals no number, so a failed
    // start fails here as well.
    EXPECT_EQ(spawn_and_wait(test_child(), {"exit", c.code}, {}), c.expected) << c.code;
  }
}

#ifndef _WIN32
// The same convention as in shells: signal 9 gives 137 and signal 15 gives 143.
TEST(SpawnAndWait, ChildEndedBySignalReports128PlusItsNumber) {
  EXPECT_EQ(spawn_and_wait(test_child(), {"signal", "9"}, {}), 128 + 9);
  EXPECT_EQ(spawn_and_wait(test_child(), {"signal", "15"}, {}), 128 + 15);
}
#endif

TEST(SpawnAndWait, MissingProgramIsAnErrorWithoutTheCommandLine) {
  ScopedTempDir dir;
  const fs::path missing = dir.path() / "no-such-program-4711";
  const auto result = spawn_and_wait(missing, {"secret-argument-0815"}, {});
  // A program that cannot be started must give an error, not an exit status such as the 127 that
  // shells report.
  ASSERT_FALSE(result.has_value());
#ifdef _WIN32
  EXPECT_EQ(result.error(), "CreateProcessW failed (err=2)");
#else
  EXPECT_EQ(result.error(), "posix_spawn failed: " + platform::os_error_text(ENOENT));
#endif
  // The digits 4711 occur only in the program path and 0815 only in the argument, so finding
  // either would mean that the message repeats the command line.
  EXPECT_EQ(result.error().find("4711"), std::string::npos);
  EXPECT_EQ(result.error().find("0815"), std::string::npos);
}

// Points one of our standard streams at a file for the life of the object.
class RedirectedStream {
 public:
  RedirectedStream(int stream, const fs::path& file) : stream_(stream), saved_(::dup(stream)) {
    // Text still in our stdio buffers belongs to the old target; without the flush it would end up
    // in the file.
    std::fflush(nullptr);
    const int fd = ::open(file.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, stream_);  // on Windows this also replaces the standard handle
    ::close(fd);
  }
  ~RedirectedStream() {
    // Flushed before the switch back, so that what was buffered meanwhile goes to the file and not
    // to the restored stream.
    std::fflush(nullptr);
    ::dup2(saved_, stream_);
    ::close(saved_);
  }
  // A copy would restore the stream and close the saved descriptor a second time.
  RedirectedStream(const RedirectedStream&) = delete;
  RedirectedStream& operator=(const RedirectedStream&) = delete;

 private:
  int stream_;
  int saved_;
};

TEST_F(ChildTest, ChildWritesToOurStandardOutputAndError) {
  const fs::path out = dir_.path() / "out.txt";
  const fs::path err = dir_.path() / "err.txt";
  {
    // The inner block ends before the files are read, so both streams are back in place by then,
    // also when the assertion returns early.
    RedirectedStream output(1, out);
    RedirectedStream error(2, err);
    ASSERT_EQ(spawn_and_wait(test_child(), {"print", "to output", "to error"}, {}), 0);
  }
  EXPECT_EQ(testing::read_text(out), "to output");
  EXPECT_EQ(testing::read_text(err), "to error");
}

// A descriptor (on Windows a handle) that we leave inheritable, as a
// library might: the child must not see it.
class InheritableFile {
 public:
  explicit InheritableFile(const fs::path& path) {
    testing::write_text(path, "token-5150");
    // Opened without a close-on-exec or no-inherit flag, which is what makes the descriptor
    // inheritable.
    fd_ = ::open(path.string().c_str(), O_RDONLY);
  }
  ~InheritableFile() { ::close(fd_); }
  InheritableFile(const InheritableFile&) = delete;
  InheritableFile& operator=(const InheritableFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::string as_argument() const {
#ifdef _WIN32
    // Descriptor numbers belong to one process's C runtime, so on Windows the child is told the
    // system handle behind the number.
    return std::to_string(::_get_osfhandle(fd_));
#else
    return std::to_string(fd_);
#endif
  }

 private:
  int fd_ = -1;
};

TEST_F(ChildTest, InheritableDescriptorOfOursIsNotInherited) {
  const InheritableFile file(dir_.path() / "token.txt");
  // Below 3 it would be a standard stream, which the child is meant to share; this also catches a
  // failed open, which gives -1.
  ASSERT_GE(file.fd(), 3);
  const fs::path report = dir_.path() / "read.json";
  ASSERT_EQ(spawn_and_wait(test_child(), {"read", file.as_argument(), path_to_utf8(report)}, {}), 0);
  // In the child the number may be free or may name something else, so the test only asks that the
  // token is not what it read.
  EXPECT_NE(json::parse(testing::read_text(report), nullptr, false), json("token-5150"));
}

#ifndef _WIN32
TEST_F(ChildTest, ChildHasNoDescriptorsButTheStandardThree) {
  const InheritableFile file(dir_.path() / "token.txt");
  const json descriptors = run_reporting("fds");
  ASSERT_TRUE(descriptors.is_array());
  for (const auto& descriptor : descriptors) EXPECT_LE(descriptor.get<int>(), 2) << descriptors.dump();
  // Also keeps the loop above from passing on an empty list.
  EXPECT_NE(std::ranges::find(descriptors, json(1)), descriptors.end()) << "the child shares our output";
}
#endif

// Without any standard stream there is no handle list, so Windows passes
// every inheritable handle on; POSIX still closes all but 0, 1 and 2.
TEST_F(ChildTest, ChildStartsWhenWeHaveNoStandardStreams) {
  const fs::path token = dir_.path() / "token.txt";
  testing::write_text(token, "token-5150");
  const fs::path read_report = dir_.path() / "read.json";
  // The first child takes our place: in bare mode it gets the token file and the command of a
  // second child, in which {fd} stands for the token's descriptor.
  const json result = run_reporting(
      "bare", {path_to_utf8(token), path_to_utf8(test_child()), "read", "{fd}", path_to_utf8(read_report)});
  // The nested braces make an object, {"code": 0}. It is the first child's report, while
  // run_reporting has already checked that child's own exit status.
  EXPECT_EQ(result, json({{"code", 0}}));
  const json seen = json::parse(testing::read_text(read_report), nullptr, false);
#ifdef _WIN32
  EXPECT_EQ(seen, json("token-5150"));
#else
  EXPECT_EQ(seen, json(nullptr));
#endif
}

}  // namespace
}  // namespace vell
