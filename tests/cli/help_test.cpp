// The command line and its documentation agree: every command that the help
// lists has a section in the README's reference with the same positionals
// and options; every vell command line written in the README or in
// docs/reference.md uses options that its command has; the version and the
// exit statuses for bad arguments are the ones the README states.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/help_text.hpp"
#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"
#include "support/eventually.hpp"
#include "support/listener_process.hpp"
#include "support/temp_home.hpp"

namespace vell::testing {
namespace {

namespace fs = std::filesystem;

// Builds without the NATS C client (the Windows build) have no `vell relay`,
// while the documents describe it for the others.
bool absent_from_this_build(std::string_view command) {
  // The space in the prefix keeps the match to a whole word, so "relay" and "relay x --y" both
  // count but a longer word that merely begins with "relay" does not. Callers may therefore pass a
  // bare command name or the whole rest of a command line.
  return !VELL_BUILD_HAS_RELAY && (command == "relay" || command.starts_with("relay "));
}

// If the executable's path cannot be found, this is an empty path, and everything built on it is
// then looked up relative to the current directory.
fs::path test_directory() { return platform::current_executable().value_or(fs::path()).parent_path(); }

bool on_windows() { return platform::current_executable().value_or(fs::path()).extension() == ".exe"; }

// <build>/tests/cli/help_test -> <build>/src/vell
fs::path vell_executable_path() {
  return test_directory().parent_path().parent_path() / "src" / (on_windows() ? "vell.exe" : "vell");
}

// The name may hold a subdirectory: "docs/vell.1" is read from documents/docs/vell.1 beside the
// test executable.
std::string document(const std::string& name) { return read_text(test_directory() / "documents" / name); }

struct Outcome {
  // Stays -1 when the child yields no exit status, a value that matches none of the statuses 0, 1
  // and 2 expected by the tests.
  int status = -1;
  std::string out;
  std::string err;
};

std::string without_carriage_returns(std::string text) {
  // Windows text streams end lines with "\r\n". Removing the '\r' lets the same expected texts,
  // such as the version line ending in "\n", hold on each platform.
  std::erase(text, '\r');
  return text;
}

// Runs vell with the given arguments in this process's environment, its
// two streams captured through pipes (no command shell in between).
Outcome run_vell(const std::vector<std::string>& arguments) {
  const testing::ChildOptions options{.environment = {}, .directory = fs::current_path()};
  const auto run = testing::run_to_end(vell_executable_path(), arguments, options, std::chrono::seconds(30));
  return Outcome{.status = run.status.value_or(-1),
                 .out = without_carriage_returns(run.output),
                 .err = without_carriage_returns(run.error)};
}

// One command of the command line, with the help screens that describe it.
struct Command {
  std::string name;  // "" for vell itself, "send", "poll listen"
  // In command-line order, the parent's before the child's. The README comparison is between
  // vectors, so a changed order fails it.
  std::vector<std::string> positionals;
  std::vector<std::string> options;
  // For a nested command this is the parent's screen followed by the child's, so checks on
  // descriptions and environment variables cover both.
  std::string help_text;
};

// Every command, found by walking the help from `vell --help` down.
std::vector<Command> commands_from_help() {
  std::vector<Command> commands;
  const Outcome top = run_vell({"--help"});
  // The checks in this function are EXPECT because GoogleTest's fatal assertions need a function
  // returning void. After a failed run the walk goes on with whatever could be parsed.
  EXPECT_EQ(top.status, 0) << top.err;
  const HelpScreen top_help = parse_help(top.out);
  // The empty name stands for vell itself, so the README must yield a section with an empty
  // command too for the two sets of names to be equal.
  commands.push_back({.name = "", .positionals = {}, .options = top_help.options, .help_text = top.out});
  for (const auto& sub : top_help.subcommands) {
    const Outcome run = run_vell({sub, "--help"});
    EXPECT_EQ(run.status, 0) << sub << ": " << run.err;
    const HelpScreen help = parse_help(run.out);
    // A command without subcommands is recorded as it is. One with subcommands gets no entry of
    // its own: "poll" appears only through names such as "poll listen". The walk goes two levels
    // deep, so a third level would need another loop here.
    if (help.subcommands.empty()) {
      commands.push_back(
          {.name = sub, .positionals = help.positionals, .options = help.options, .help_text = run.out});
      continue;
    }
    for (const auto& child : help.subcommands) {
      // Placeholders for the parent's positionals, then the child's --help.
      std::vector<std::string> arguments{sub};
      // If poll takes one positional, the arguments become poll x listen --help. Without the
      // placeholder, "listen" would stand where the parent's positional belongs and the child's
      // help would not be reached.
      for (std::size_t i = 0; i < help.positionals.size(); ++i) arguments.push_back("x");
      arguments.insert(arguments.end(), {child, "--help"});
      const Outcome child_run = run_vell(arguments);
      EXPECT_EQ(child_run.status, 0) << sub << " " << child << ": " << child_run.err;
      const HelpScreen child_help = parse_help(child_run.out);
      // Options are the child's alone, while positionals start with the parent's, because those
      // are typed between the two words of the command.
      Command command{.name = sub + " " + child,
                      .positionals = help.positionals,
                      .options = child_help.options,
                      .help_text = run.out + child_run.out};
      command.positionals.insert(command.positionals.end(), child_help.positionals.begin(),
                                 child_help.positionals.end());
      commands.push_back(std::move(command));
    }
  }
  return commands;
}

// Turning the list into a set makes comparisons ignore order and repeats. Dropping --help means
// that a document may leave it out of a command's options without failing.
std::set<std::string> without_help(const std::vector<std::string>& options) {
  std::set<std::string> set(options.begin(), options.end());
  set.erase("--help");
  return set;
}

std::string joined(const std::set<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
  return text.empty() ? "(none)" : text;
}

// GoogleTest builds a new fixture for each test, so the documents are read and the whole help is
// walked again every time, at the cost of one vell process per help screen.
class HelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    readme_ = document("README.md");
    reference_ = document("docs/reference.md");
    // A fatal failure in SetUp keeps the test body from running. Both checks come before the walk
    // because it starts the executable, and the tests would otherwise compare against empty texts.
    ASSERT_FALSE(readme_.empty()) << "README.md was not copied beside the test";
    ASSERT_TRUE(fs::exists(vell_executable_path())) << vell_executable_path();
    commands_ = commands_from_help();
  }

  // The pointer leads into commands_ and holds only while that vector is unchanged. It is null for
  // an unknown name, so callers check it before use.
  const Command* command_named(const std::string& name) const {
    const auto found = std::find_if(commands_.begin(), commands_.end(),
                                    [&](const Command& command) { return command.name == name; });
    return found == commands_.end() ? nullptr : &*found;
  }

  ScopedTempHome home_;
  std::string readme_;
  std::string reference_;
  std::vector<Command> commands_;
};

TEST_F(HelpTest, EveryCommandInTheHelpHasAReadmeSectionAndBackAgain) {
  std::set<std::string> from_help, from_readme;
  for (const auto& command : commands_) from_help.insert(command.name);
  for (const auto& section : readme_commands(readme_)) {
    // Only the README side is filtered, since the help comes from this very build and cannot list
    // a command that it lacks.
    if (!absent_from_this_build(section.command)) from_readme.insert(section.command);
  }
  // These two checks guard the comparison below: if both parsers found next to nothing, the sets
  // could be equal without proving anything.
  EXPECT_TRUE(from_help.contains("poll listen")) << joined(from_help);
  EXPECT_GE(from_help.size(), 5u) << joined(from_help);
  EXPECT_EQ(from_readme, from_help) << "README command sections: " << joined(from_readme)
                                    << "\nhelp commands: " << joined(from_help);
}

TEST_F(HelpTest, ReadmeAndHelpNameTheSameOptionsAndPositionals) {
  for (const auto& section : readme_commands(readme_)) {
    const Command* command = command_named(section.command);
    if (command == nullptr) continue;  // reported by the test above
    SCOPED_TRACE("vell " + section.command);
    EXPECT_EQ(without_help(section.options), without_help(command->options))
        << "README: " << joined(without_help(section.options))
        << "\nhelp:   " << joined(without_help(command->options));
    EXPECT_EQ(section.positionals, command->positionals);
  }
  const Command* listen = command_named("poll listen");
  ASSERT_NE(listen, nullptr);
  // A lower bound against a parser that loses options from README and help alike, which the
  // equality above would not notice.
  EXPECT_GE(without_help(listen->options).size(), 8u) << joined(without_help(listen->options));
}

// The man page's command sections ('.SS "vell send <to-agent-id> ..."') and the
// long options under each, and the words the bash completion offers.
std::map<std::string, std::set<std::string>> man_page_commands(const std::string& page,
                                                               const std::vector<std::string>& first_words) {
  std::map<std::string, std::set<std::string>> commands;
  std::string current;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // A new top-level section ends the current command, so options described below it are not
    // credited to the last command seen.
    if (line.starts_with(".SH")) current.clear();
    if (line.starts_with(".SS \"vell ")) {
      // The matched prefix is ten characters long, so the rest begins with the space after "vell",
      // which the stream extraction skips.
      std::string rest = line.substr(9);
      std::string name;
      // The stream holds its own copy of the heading, so rest can be reused as the word being
      // read.
      for (std::istringstream words(rest); words >> rest;) {
        std::erase(rest, '"');
        if (rest.starts_with('<') || rest.starts_with('[')) continue;
        // A second word joins the name only if the first is a known command word. For "poll <id>
        // listen" the name becomes "poll", the placeholder is skipped, and "listen" makes it "poll
        // listen"; a further plain word then ends the loop. A command unknown to this build's help
        // keeps its first word alone, such as "relay", which absent_from_this_build still
        // recognizes.
        if (!name.empty() && std::find(first_words.begin(), first_words.end(), name) == first_words.end())
          break;
        name += (name.empty() ? "" : " ") + rest;
      }
      current = name;
      // The bare lookup creates an empty set, so a command whose section lists no options is still
      // found in the map.
      commands[current];
      continue;
    }
    if (current.empty()) continue;
    std::string text = line;
    // Roff writes these hyphens as "\-". After the replacement, "\fB\-\-interval\-ms\fR" reads
    // "\fB--interval-ms\fR" and gives the option "--interval-ms".
    for (std::size_t at = 0; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
    // The anchor accepts an option only where it opens the line, so one mentioned in the middle of
    // a sentence is not counted as belonging to the command.
    static const std::regex plain(R"(^\\fB--([a-z-]+)\\fR)");
    std::smatch match;
    if (std::regex_search(text, match, plain)) commands[current].insert("--" + match[1].str());
  }
  return commands;
}

TEST_F(HelpTest, TheManPageAndTheCompletionNameTheCommandsAndOptionsOfTheHelp) {
  const std::string page = document("docs/vell.1");
  const std::string completion = document("completions/vell.bash");
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(completion.empty());
  std::vector<std::string> first_words;
  for (const auto& command : commands_) {
    // For "poll listen" this gives "poll"; for a name without a space, find returns npos and
    // substr keeps it whole. Repeated words do no harm, as the list is only searched.
    if (!command.name.empty()) first_words.push_back(command.name.substr(0, command.name.find(' ')));
  }
  auto from_page = man_page_commands(page, first_words);
  for (const auto& command : commands_) {
    if (command.name.empty()) continue;
    SCOPED_TRACE("vell " + command.name);
    // This must come before the indexing below, which would insert an empty section for a missing
    // command.
    ASSERT_TRUE(from_page.contains(command.name)) << "the man page has no section for it";
    EXPECT_EQ(without_help(
                  std::vector<std::string>(from_page[command.name].begin(), from_page[command.name].end())),
              without_help(command.options));
    // Each matched section is taken out, so what remains after the loop is what the page describes
    // and the help does not.
    from_page.erase(command.name);
    for (const auto& option : without_help(command.options)) {
      // This looks for the option anywhere in the script, not for the command it is offered under.
      // The exact text is compared in docs_test.cpp.
      EXPECT_NE(completion.find(option), std::string::npos) << "the completion does not offer " << option;
    }
    EXPECT_NE(completion.find(command.name.substr(0, command.name.find(' '))), std::string::npos);
  }
  std::erase_if(from_page, [](const auto& entry) { return absent_from_this_build(entry.first); });
  // The message is evaluated only on failure, when the map has at least one entry, so begin() may
  // be dereferenced there. The undescribed.front() in the next test relies on the same rule.
  EXPECT_TRUE(from_page.empty()) << "the man page describes a command the help does not have: "
                                 << from_page.begin()->first;
}

TEST_F(HelpTest, EveryHelpScreenOffersHelpAndDescribesEachEntry) {
  for (const auto& command : commands_) {
    SCOPED_TRACE("vell " + command.name);
    // --help is checked here because the option comparisons in the other tests leave it out.
    EXPECT_TRUE(std::find(command.options.begin(), command.options.end(), "--help") != command.options.end());
    const HelpScreen help = parse_help(command.help_text);
    EXPECT_TRUE(help.undescribed.empty()) << "entries without a description: " << help.undescribed.front();
  }
}

TEST_F(HelpTest, CommandLinesInTheDocumentsUseRealOptions) {
  std::vector<std::string> first_words;
  for (const auto& command : commands_) {
    if (!command.name.empty()) first_words.push_back(command.name.substr(0, command.name.find(' ')));
  }
  std::size_t checked = 0;
  for (const auto* text : {&readme_, &reference_}) {
    for (const auto& invocation : invocations(*text, first_words)) {
      // For "vell relay x" the position is 0 and the text from 5 on is "relay x", which is skipped
      // in a build without relay. Text without "vell " goes on to the checks below.
      const auto vell_at = invocation.text.find("vell ");
      if (vell_at != std::string::npos && absent_from_this_build(invocation.text.substr(vell_at + 5)))
        continue;
      SCOPED_TRACE(invocation.text);
      EXPECT_TRUE(invocation.known_shape) << "not a vell command";
      // A missing command ends the test, since the pointer is dereferenced for each option below.
      const Command* command = command_named(invocation.command);
      ASSERT_NE(command, nullptr) << "no command '" << invocation.command << "'";
      for (const auto& option : invocation.options) {
        EXPECT_TRUE(option == "--help" || std::find(command->options.begin(), command->options.end(),
                                                    option) != command->options.end())
            << option << " is not an option of 'vell " << invocation.command << "'";
      }
      ++checked;
    }
  }
  // The walk-through alone runs listen, send, alarm and stop.
  EXPECT_GE(checked, 6u);
}

TEST_F(HelpTest, EnvironmentVariablesInTheHelpAreInTheReadmeTable) {
  const auto documented = table_names(readme_, "### Environment variables");
  ASSERT_FALSE(documented.empty()) << "no table under '### Environment variables'";
  std::size_t mentioned = 0;
  for (const auto& command : commands_) {
    for (const auto& name : environment_names(command.help_text)) {
      EXPECT_TRUE(std::find(documented.begin(), documented.end(), name) != documented.end())
          << "'vell " << command.name << " --help' names " << name << ", which the README does not list";
      // Counts mentions, not distinct names. The final check fails if no variable was recognized
      // in the help, when the loop would have tested nothing.
      ++mentioned;
    }
  }
  EXPECT_GT(mentioned, 0u);
}

TEST_F(HelpTest, VersionIsTheProjectVersionAndTheReadmeNamesNoOther) {
  const Outcome run = run_vell({"--version"});
  EXPECT_EQ(run.status, 0);
  // The version macro must be a string literal, because it is joined to its neighbours at compile
  // time. The whole output is compared, so an extra line fails.
  EXPECT_EQ(run.out, "quv v" VELL_PROJECT_VERSION "\n");
  // Version texts and package names in the README follow the project's version.
  static const std::regex versioned(R"((quv v|vell_|vell-)(\d+\.\d+\.\d+))");
  std::size_t seen = 0;
  for (std::sregex_iterator it(readme_.begin(), readme_.end(), versioned), end; it != end; ++it, ++seen) {
    EXPECT_EQ((*it)[2].str(), VELL_PROJECT_VERSION) << (*it)[0].str();
  }
  EXPECT_GT(seen, 0u);
}

// The exit statuses that the README's table gives for misuse.
class ExitStatusTest : public ::testing::Test {
 protected:
  // A new home for each test, so a file found or absent afterwards is the work of that test's own
  // runs.
  ScopedTempHome home_;
};

TEST_F(ExitStatusTest, BadArgumentsEndWithStatusTwo) {
  const Outcome no_command = run_vell({});
  EXPECT_EQ(no_command.status, 2);
  EXPECT_NE(no_command.err.find("subcommand is required"), std::string::npos) << no_command.err;

  // The "a" fills poll's positional so that parsing reaches listen and the refusal concerns the
  // unknown option.
  const Outcome unknown = run_vell({"poll", "a", "listen", "--no-such-option"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("--no-such-option"), std::string::npos) << unknown.err;

  struct Case {
    const char* option;
    const char* value;
    const char* says;
  };
  // The values sit at the edges: 0 is just below the interval's minimum of 1, while a trigger may
  // be 0, so -1 and a fraction are its refused cases.
  for (const Case& c : {Case{"--interval-ms", "0", "not in range 1 to 86400000"},
                        Case{"--interval-ms", "-1", "not in range 1 to 86400000"},
                        Case{"--trigger", "-1", "is not a whole number of seconds (0 or more)"},
                        Case{"--trigger", "1.5", "is not a whole number of seconds (0 or more)"}}) {
    const Outcome refused = run_vell({"poll", "a", "listen", c.option, c.value});
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    EXPECT_EQ(refused.status, 2);
    // The expected text is assembled from the case, for example "--interval-ms: Value 0 not in
    // range 1 to 86400000".
    EXPECT_NE(refused.err.find(std::string(c.option) + ": Value " + c.value + " " + c.says),
              std::string::npos)
        << refused.err;
  }
  // All the cases use agent "a", so one check after the loop covers them.
  EXPECT_FALSE(fs::exists(home_.home() / "vellery" / "a")) << "a refused listener left files";
}

TEST_F(ExitStatusTest, InvalidAgentIdsEndWithStatusTwoAndLeaveNothing) {
  // Used as path parts, these ids would lead to a nested or a parent directory instead of one
  // directly below the agents' own.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"send", "a/b", "hello"},
                                             {"alarm", "..", "+5", "hello"},
                                             {"stop", "a/b"},
                                             {"poll", "..", "listen"}}) {
    const Outcome run = run_vell(arguments);
    SCOPED_TRACE(arguments.front() + " " + arguments[1]);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("Invalid agent id"), std::string::npos) << run.err;
  }
  // Using "a/b" as a path would first create "a", so its absence shows that the id was refused
  // before any directory was made.
  EXPECT_FALSE(fs::exists(home_.home() / "vellery" / "a"));
  EXPECT_FALSE(fs::exists(home_.home() / "pulses"));
}

TEST_F(ExitStatusTest, AnInvalidAlarmTimeEndsWithStatusTwo) {
  for (const char* when : {"tomorrow", "+", "+-5", "12x"}) {
    const Outcome run = run_vell({"alarm", "a", when, "hello"});
    EXPECT_EQ(run.status, 2) << when;
    EXPECT_NE(run.err.find("Invalid alarm time"), std::string::npos) << when << ": " << run.err;
  }
  EXPECT_FALSE(fs::exists(home_.home() / "pulses" / "a.json"));
}

TEST_F(ExitStatusTest, AnAlarmThatCannotBeWrittenIsReportedWithStatusOne) {
  fs::create_directories(home_.home());
  // The home must exist first, as a stream creates no directories. The temporary stream is closed
  // at the end of the statement, so the file is in place before vell starts.
  std::ofstream(home_.home() / "pulses") << "a file where the pulses directory belongs";
  const Outcome run = run_vell({"alarm", "a", "+5", "wake"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("ALARM_FAILED:a"), std::string::npos) << run.err;
  // The failure text does not contain this string, so finding it would mean that success was
  // reported as well.
  EXPECT_EQ(run.err.find("ALARM:a at"), std::string::npos) << run.err;
}

TEST_F(ExitStatusTest, StoppingAnAgentWithoutARunningListenerEndsWithStatusOne) {
  const Outcome run = run_vell({"stop", "never-ran"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("No listener is running for never-ran"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(home_.home() / "vellery" / "never-ran" / ".stop"));
  // An agent that ran before but has no listener now gets no marker either.
  fs::create_directories(home_.home() / "vellery" / "stopped");
  EXPECT_EQ(run_vell({"stop", "stopped"}).status, 1);
  EXPECT_FALSE(fs::exists(home_.home() / "vellery" / "stopped" / ".stop"));
}

// Whether a listener runs is judged by its process: one whose record names
// a live process runs even before it has registered; a registry row left by
// a killed listener is no running listener.
TEST_F(ExitStatusTest, StopJudgesTheListenerByWhetherItsProcessLives) {
  const fs::path starting = home_.home() / "vellery" / "starting";
  // The record names the test's own process, which is certain to be alive while stop runs. No
  // registry row is written, so the record alone must decide.
  write_text(starting / "info.json", R"({"vell_id":"starting","started":"x","mode":"msg","pid":)" +
                                         std::to_string(platform::current_pid()) +
                                         R"(,"session_id":"s","state":"listener"})");
  const Outcome requested = run_vell({"stop", "starting"});
  EXPECT_EQ(requested.status, 0) << requested.err;
  EXPECT_TRUE(fs::exists(starting / ".stop"));

  {
    auto killed = ListenerProcess::start(vell_executable_path(), {"poll", "killed", "listen"},
                                         ChildOptions{.environment = {}, .directory = fs::current_path()});
    ASSERT_TRUE(killed) << killed.error();
    // The marker comes right after the registry row.
    ASSERT_TRUE(eventually([&] { return fs::exists(home_.home() / "vellery" / "killed" / ".idle-ready"); },
                           std::chrono::seconds(20)))
        << killed->text(ChildStream::error);
  }  // killed here, its registry row and record left behind
  const Outcome refused = run_vell({"stop", "killed"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("No listener is running for killed"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(home_.home() / "vellery" / "killed" / ".stop"));
}

TEST_F(ExitStatusTest, AHomeThatCannotBeCreatedEndsWithStatusOne) {
  // A home below a regular file can never be created.
  write_text(home_.root() / "plain-file", "x");
  // Replaces the home for the rest of this test, and the vell processes started below inherit it.
  const ScopedEnv unusable("QUV_HOME", path_to_utf8(home_.root() / "plain-file" / "home"));
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"alarm", "a", "+5", "hello"}, {"send", "a", "hello"}, {"poll", "a", "listen"}}) {
    const Outcome run = run_vell(arguments);
    SCOPED_TRACE(arguments.front());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Failed to create QUV_HOME directory"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace vell::testing
