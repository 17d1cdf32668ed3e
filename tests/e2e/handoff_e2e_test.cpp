// Drop files and handoff, driven from outside: the listener runs as a child
// process in a scratch home, with a scratch user profile whose plugin
// registry names an installed executable (a copy of vell, or the test
// stand-in that only reports what it was given and exits).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/platform/child_launch.hpp"
#include "common/platform/process.hpp"
#include "common/platform/socket.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/home.hpp"
#include "support/eventually.hpp"
#include "support/listener_process.hpp"
#include "support/temp_home.hpp"
#include "vell/poll/drop_files.hpp"
#include "vell/poll/output.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildOptions;
using testing::ChildStream;
using testing::eventually;
using testing::ListenerProcess;
using Json = nlohmann::json;

const std::string kAgent = "agent";
// The limit for waits whose length does not matter to the test; a test that cares about timing
// passes its own, as the late signoff test does with 1 s.
constexpr auto kStartLimit = 20s;

// Lets environment names be compared without regard to case. The cast to unsigned char is needed
// because toupper is undefined for negative values, which a plain char can hold for bytes above
// 7F.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The part must not be empty,
// because the search would then stay at the same position and never end.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

fs::path test_child_executable() {
  fs::path name = "test_child";
  if (platform::installed_executable_name().ends_with(".exe")) name += ".exe";
  return platform::current_executable()->parent_path() / name;
}

// Runs one listener against a scratch home. Members are built in the order they are declared, so
// home must stay first: the paths after it derive from it. The listener comes last and is
// therefore destroyed before the scratch home is.
class Handoff : public ::testing::Test {
 public:
  testing::ScopedTempHome home;
  fs::path profile = home.root() / "profile";
  fs::path plugin = home.root() / "plugin";
  // The ampersand is deliberate: paths below this directory end up in event text, where it has to
  // be escaped.
  fs::path start_dir = home.root() / "work&dir";
  // Nothing exists here until install() writes it, so a test can start a listener first and let
  // the installation appear while it runs.
  fs::path registry_file = profile / ".claude" / "plugins" / "installed_plugins.json";
  std::optional<ListenerProcess> listener;

  void SetUp() override { fs::create_directories(start_dir); }

  // Installs a copy of `program` as the host's registered listener executable.
  void install(const fs::path& program) {
    fs::create_directories(plugin);
    // The executable is copied before the registry names it, so a listener already polling cannot
    // read an entry whose file is still missing.
    fs::copy_file(program, plugin / path_from_utf8(platform::installed_executable_name()),
                  fs::copy_options::overwrite_existing);
    // nlohmann reads a brace list of pairs that begin with a string as an object and other lists
    // as arrays, so this gives {"plugins":{"quv@fenlow":[{"installPath":"..."}]}}. Dropping one
    // pair of braces would lose the array.
    const Json registry = {{"plugins", {{"quv@fenlow", {{{"installPath", path_to_utf8(plugin)}}}}}}};
    testing::write_text(registry_file, registry.dump());
  }

  [[nodiscard]] ChildOptions child(std::vector<testing::EnvSetting> extra = {}) const {
    const std::string root = path_to_utf8(home.root());
    ChildOptions options{.environment = {{"QUV_HOME", path_to_utf8(home.home())},
                                         {"USERPROFILE", path_to_utf8(profile)},
                                         {"HOME", path_to_utf8(profile)},
                                         {"LOCALAPPDATA", root},
                                         {"QUV_TRACE", std::nullopt},
                                         {"VELL_HANDOFF_CHILD", std::nullopt},
                                         {"VELL_UNDER_WRAPPER", std::nullopt}},
                         .directory = start_dir};
    // The extras go after the defaults, so a name can occur twice: VELL_UNDER_WRAPPER is in the
    // list without a value and again as "1" in the wrapper test. The tests rely on the later entry
    // winning.
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    return options;
  }

  void start(const ChildOptions& options, std::vector<std::string> flags = {}) {
    // A pass every 100 ms keeps the tests short; the sleeps further down are chosen as multiples
    // of it.
    std::vector<std::string> arguments{"poll", kAgent, "listen", "--interval-ms", "100"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    auto started = ListenerProcess::start(testing::vell_executable(), arguments, options);
    // A failed ASSERT returns from this function alone, not from the test, which is why callers
    // wrap start() in ASSERT_NO_FATAL_FAILURE. Without that they would go on to use an empty
    // listener.
    ASSERT_TRUE(started) << started.error();
    listener.emplace(std::move(*started));
  }

  [[nodiscard]] fs::path agent_file(std::string_view name) const {
    return home.home() / "vellery" / kAgent / path_from_utf8(name);
  }
  // This and the next two need a start() that succeeded, since they dereference the optional
  // unchecked. The error text also holds what a handoff child prints.
  [[nodiscard]] std::string error() const { return listener->text(ChildStream::error); }
  [[nodiscard]] std::string output() const { return listener->text(ChildStream::output); }
  [[nodiscard]] std::optional<int> status() { return listener->wait_for_exit(kStartLimit); }
};

TEST_F(Handoff, TheInstalledExecutableServesTheAgentAndNoMessageIsLost) {
  install(testing::vell_executable());
  // The sender thread delivers from this process, so QUV_HOME has to name the same home here as
  // child() sets for the listener.
  testing::ScopedEnv quv_home("QUV_HOME", path_to_utf8(home.home()));
  ASSERT_NO_FATAL_FAILURE(start(child()));

  // Messages keep coming while the listener hands over: each must reach
  // the agent once, from the first listener, the child, or the spool.
  constexpr int kMessages = 30;
  // Thirty sends with a pause of 30 ms after each take at least 0.9 s, so that deliveries overlap
  // the handoff.
  std::thread sender([] {
    for (int i = 0; i < kMessages; ++i) {
      deliver_message(kAgent, "s", "m" + std::to_string(i));
      std::this_thread::sleep_for(30ms);
    }
  });
  ASSERT_TRUE(listener->wait_for(ChildStream::error, "HANDOFF:agent target=", kStartLimit)) << error();
  EXPECT_TRUE(eventually([&] { return count_of(error(), "READY:agent (quv v1.10.9)") == 2; }, kStartLimit))
      << "the child prepares the agent again: " << error();
  sender.join();
  const auto all_arrived = [&] {
    for (int i = 0; i < kMessages; ++i) {
      // The closing tag belongs to the search text: without it m1 would also match m10 to m19. A
      // count of two fails as well as zero, so a repeated message is caught like a lost one.
      if (count_of(output(), "from=\"s\">m" + std::to_string(i) + "</EVENT>") != 1) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(all_arrived, kStartLimit)) << output();
  // The loop above looks for the expected texts; the total also rules out events with some other
  // text.
  EXPECT_EQ(count_of(output(), "<EVENT "), static_cast<std::size_t>(kMessages)) << output();

  // The child serves the agent now: a stop request ends it, and its status
  // becomes the first listener's.
  EXPECT_TRUE(lookup_address(kAgent, home.home() / "vellery").has_value());
  testing::write_text(agent_file(".stop"), "");
  EXPECT_EQ(status(), 0) << error();
  // Two processes write to this stream, yet the line may appear once: the child ends by the stop
  // request, while the first listener merely passes its status on.
  EXPECT_EQ(count_of(error(), "TERMINATED:agent"), 1u) << error();
}

TEST_F(Handoff, ASenderHoldingTheOldAddressIsRefusedNotSilentlyDropped) {
  ASSERT_NO_FATAL_FAILURE(start(child({{"VELL_TEST_SLEEP_MS", "3000"}})));
  ASSERT_TRUE(eventually([&] { return fs::exists(agent_file(".idle-ready")); }, kStartLimit)) << error();
  // Read before install(), because the handoff takes the registration away.
  const auto endpoint = testing::registered_address(kAgent, home.home() / "vellery");
  ASSERT_TRUE(endpoint) << endpoint.error();
  install(test_child_executable());  // seen at the next pass; the stand-in then runs for 3 s
  ASSERT_TRUE(listener->wait_for(ChildStream::error, "HANDOFF:agent target=", kStartLimit)) << error();
  std::this_thread::sleep_for(500ms);  // past the moment the first listener stops listening

  // The first listener still runs, waiting for its child: a frame written
  // to its old socket would reach nobody, so the connection must fail.
  auto connection = platform::connect_with_timeout({endpoint->host, endpoint->port, endpoint->ipv6}, 2s);
  EXPECT_FALSE(connection) << "a sender with the old address was accepted by a listener that no longer reads";
  EXPECT_EQ(status(), 0) << error();
}

TEST_F(Handoff, TheChildGetsTheAgentAndItsMarkersOnceAndItsStatusIsPassedOn) {
  install(test_child_executable());
  const fs::path report = home.root() / "report.json";
  // The guard is preset in lower case and with another value. The check at the end accepts a
  // single entry, in upper case and equal to 1, so the listener has to replace variants in other
  // cases, not add to them.
  std::vector<testing::EnvSetting> extra{
      {"VELL_TEST_REPORT", path_to_utf8(report)}, {"VELL_TEST_STATUS", "3"}, {"quv_trampoline_guard", "0"}};
  if (!platform::installed_executable_name().ends_with(".exe")) {
    extra.push_back({"vell_handoff_child", "0"});  // a variable of its own where names keep their case
  }
  ASSERT_NO_FATAL_FAILURE(start(child(extra), {"--live"}));
  EXPECT_EQ(status(), 3) << error();
  EXPECT_FALSE(fs::exists(agent_file("ready"))) << "the first listener stopped serving";
  EXPECT_FALSE(lookup_address(kAgent, home.home() / "vellery").has_value());

  const Json seen = Json::parse(testing::read_text(report), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << testing::read_text(report);
  // The --live flag is handed on, but --interval-ms 100, which start() also passed, is not.
  EXPECT_EQ(seen["args"], (Json{"poll", kAgent, "listen", "--live"}));
  for (const std::string name : {"VELL_HANDOFF_CHILD", "QUV_TRAMPOLINE_GUARD"}) {
    std::vector<std::string> values;
    for (const std::string entry : seen["env"]) {
      // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose names
      // themselves begin with an equals sign.
      const auto equals = entry.find('=', 1);
      if (upper(entry.substr(0, equals)) == name) values.push_back(entry);
    }
    EXPECT_EQ(values, std::vector<std::string>{name + "=1"}) << name;
  }
}

TEST_F(Handoff, AChildAskingForAReplacementThatIsGoneEndsInARace) {
  install(test_child_executable());
  ASSERT_NO_FATAL_FAILURE(
      start(child({{"VELL_TEST_STATUS", "42"}, {"VELL_TEST_REMOVE", path_to_utf8(registry_file)}})));
  EXPECT_EQ(status(), 42) << error();
  EXPECT_NE(error().find(format_error_line("HANDOFF_RESPAWN_RACE:agent handoff_available=None after bubble")),
            std::string::npos)
      << error();
}

// A child that bubbled leaves its ready file behind; the next round begins
// again with the HANDOFF line and a deleted ready file, so that the next
// child finds none (and, being a listener, prints READY).
TEST_F(Handoff, ARespawnStartsTheNextRoundAfresh) {
  install(test_child_executable());
  const fs::path report = home.root() / "report.json";
  // The first child ends with 42, which asks for another round, and the second with 5, which is
  // final. Both are told to create the ready file, so the second would find it unless the listener
  // deleted it in between.
  ASSERT_NO_FATAL_FAILURE(start(child({{"VELL_TEST_REPORT", path_to_utf8(report)},
                                       {"VELL_TEST_CREATE", path_to_utf8(agent_file("ready"))},
                                       {"VELL_TEST_FIRST_STATUS", "42"},
                                       {"VELL_TEST_STATUS", "5"}})));
  EXPECT_EQ(status(), 5) << error();
  // One HANDOFF line for each of the two rounds, and one HANDOFF_RESPAWN between them.
  EXPECT_EQ(count_of(error(), "HANDOFF:agent target="), 2u) << error();
  EXPECT_EQ(count_of(error(), "HANDOFF_RESPAWN:agent next="), 1u) << error();
  const Json seen = Json::parse(testing::read_text(report), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << testing::read_text(report);
  EXPECT_EQ(seen["found"], false) << "the second child found the first child's ready file";
}

TEST_F(Handoff, UnderAWrapperTheHandoffIsDeferred) {
  install(test_child_executable());
  ASSERT_NO_FATAL_FAILURE(start(child({{"VELL_UNDER_WRAPPER", "1"}})));
  // Status 2 leaves the restart to the wrapper. Unlike a bubbling child, the listener keeps its
  // ready file and its registration.
  EXPECT_EQ(status(), 2) << error();
  EXPECT_NE(error().find("HANDOFF_DEFER:agent\n"), std::string::npos) << error();
  EXPECT_TRUE(fs::exists(agent_file("ready"))) << "nothing is taken down for the wrapper";
  EXPECT_TRUE(lookup_address(kAgent, home.home() / "vellery").has_value());
}

TEST_F(Handoff, AHandoffChildBubblesUp) {
  install(test_child_executable());
  // This is the variable a listener sets for the child it starts. A listener that finds it starts
  // no child of its own but ends with 42, so that its parent begins the next round.
  ASSERT_NO_FATAL_FAILURE(start(child({{"VELL_HANDOFF_CHILD", "1"}})));
  EXPECT_EQ(status(), 42) << error();
  EXPECT_NE(error().find("HANDOFF_BUBBLE:agent\n"), std::string::npos) << error();
  EXPECT_FALSE(fs::exists(agent_file("ready")));
  EXPECT_FALSE(lookup_address(kAgent, home.home() / "vellery").has_value());
}

// These tests never call install(), so no registry entry exists and no handoff can interfere. The
// drop directory lies below start_dir because that is the listener's working directory.
class DropFiles : public Handoff {
 public:
  fs::path drop_dir = start_dir / ".claude";

  [[nodiscard]] std::vector<SpoolMessage> companion_messages() const {
    // A listing that fails counts as no messages, so a wait simply keeps polling until the spool
    // can be read.
    return list_pending("agent-psyche", home.home() / "vellery").value_or(std::vector<SpoolMessage>{});
  }
};

TEST_F(DropFiles, ACommuneFileIsForwardedToTheCompanionInEveryPass) {
  ASSERT_NO_FATAL_FAILURE(start(child()));
  ASSERT_TRUE(eventually([&] { return fs::exists(agent_file(".idle-ready")); }, kStartLimit)) << error();
  testing::write_text(drop_dir / "agent-commune.md", "let's talk");
  // A single message would not show that the file is forwarded again while it stays; three need
  // several passes.
  ASSERT_TRUE(eventually([&] { return companion_messages().size() >= 3; }, kStartLimit)) << error();
  fs::remove(drop_dir / "agent-commune.md");
  // Three intervals let a pass already under way finish before the count is taken. The 500 ms
  // after it give about five more passes in which the count must not grow.
  std::this_thread::sleep_for(300ms);
  const auto messages = companion_messages();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(companion_messages().size(), messages.size()) << "nothing more once the file is gone";

  std::error_code ignored;
  // The directory is resolved, not the file: canonical needs an existing path, and the file has
  // been removed by now. The temporary directory may itself be reached through a link.
  const std::string path = display_path(fs::canonical(drop_dir, ignored) / "agent-commune.md");
  for (const auto& message : messages) {
    EXPECT_EQ(message.from_id, kAgent);
    EXPECT_EQ(message.body, file_drop_event("commune", path, kAgent));
  }
  // The comparison above builds its expected body with file_drop_event itself, so the escaped
  // ampersand and the forward slashes are checked against literal text as well.
  EXPECT_NE(messages.front().body.find("work&amp;dir/.claude/agent-commune.md\""), std::string::npos)
      << messages.front().body;
  EXPECT_EQ(output(), "") << "the events go to the companion, not to this agent";
}

TEST_F(DropFiles, ASignoffFileStopsTheListenerAndClearsItsMarkers) {
  ASSERT_NO_FATAL_FAILURE(start(child()));
  ASSERT_TRUE(eventually([&] { return fs::exists(agent_file(".idle-ready")); }, kStartLimit)) << error();
  testing::write_text(agent_file(".has-messages"), "");
  testing::write_text(agent_file("inbox/old.msg"), "x");
  // Written last, since the listener may stop at its next pass and the files to be cleared must be
  // there by then.
  testing::write_text(drop_dir / "agent-signoff.md", "bye");
  EXPECT_EQ(status(), 0) << error();
  EXPECT_NE(error().find(format_info_line(kHeavyCross, "STOP:agent (signoff dropped)")), std::string::npos)
      << error();
  for (const char* gone : {"ready", ".idle-ready", ".has-messages", "inbox/old.msg"}) {
    EXPECT_FALSE(fs::exists(agent_file(gone))) << gone;
  }
  for (const char* kept : {"info.json", "status"}) EXPECT_TRUE(fs::exists(agent_file(kept))) << kept;
  EXPECT_FALSE(lookup_address(kAgent, home.home() / "vellery").has_value());
  const auto messages = companion_messages();
  // Must be an ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().body.find("kind=\"signoff\""), std::string::npos) << messages.back().body;
}

// A signoff that comes while the listener has long found neither drop
// file (the drop directory unchanged for longer than its times are
// trusted after) stops it all the same: here the end of a link that was
// in the directory all along.
TEST_F(DropFiles, ASignoffThatComesAfterManyPassesFoundNoneStopsTheListener) {
#ifdef _WIN32
  GTEST_SKIP() << "links need rights on Windows";
#else
  fs::create_directories(drop_dir);
  // The link dangles at first, so following it finds no file. Writing its target later changes
  // start_dir but not the drop directory, whose modification time therefore gives no hint of the
  // signoff.
  fs::create_symlink(start_dir / "signoff.md", drop_dir / "agent-signoff.md");
  ASSERT_NO_FATAL_FAILURE(start(child()));
  ASSERT_TRUE(eventually([&] { return fs::exists(agent_file(".idle-ready")); }, kStartLimit)) << error();
  std::this_thread::sleep_for(DropWatch::kSettled + 500ms);
  // A limit of zero just asks whether the listener still runs, which ties the exit below to the
  // signoff and not to something earlier.
  ASSERT_EQ(listener->wait_for_exit(0ms), std::nullopt) << error();
  testing::write_text(start_dir / "signoff.md", "bye");
  // One second is about ten passes, so the signoff has to be noticed promptly.
  EXPECT_EQ(listener->wait_for_exit(1s), 0) << error();
  EXPECT_NE(error().find(format_info_line(kHeavyCross, "STOP:agent (signoff dropped)")), std::string::npos)
      << error();
#endif
}

}  // namespace
}  // namespace vell
