// The vell executable driven from outside, as its host drives it: each test
// starts `vell poll agent listen` (or another command) as a child process in
// a scratch home and watches its two streams, its exit status and the
// agent's files.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "common/platform/fs.hpp"
#include "common/platform/process_table.hpp"
#include "common/platform/socket.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/time/time_text.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/ancestry.hpp"
#include "common/vellery/home.hpp"
#include "support/eventually.hpp"
#include "support/listener_process.hpp"
#include "support/temp_home.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildOptions;
using testing::ChildStream;
using testing::CompletedRun;
using testing::eventually;
using testing::ListenerProcess;
using Json = nlohmann::ordered_json;

const std::string kAgent = "agent";
constexpr auto kInterval = 200ms;
// A child's start (slow under an emulator), and how much later than due a
// step may come on a loaded machine.
constexpr auto kStartLimit = 20s;
constexpr auto kSlack = 1500ms;

const std::string kReadyLine = "\x1b[36m\u2713 READY:agent (quv v1.10.9)\x1b[0m\n";
const std::string kTerminatedLine = "\x1b[36m\u2716 TERMINATED:agent\x1b[0m\n";

std::string msg_event(std::string_view from, std::string_view body) {
  return "<EVENT type=\"msg\" from=\"" + std::string(from) + "\">" + std::string(body) + "</EVENT>\n";
}

Json parse_json(const std::string& text) { return Json::parse(text, nullptr, /*allow_exceptions=*/false); }

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  if (object.is_object()) {
    for (const auto& item : object.items()) keys.push_back(item.key());
  }
  return keys;
}

// One scratch home per test, and the listener of "agent" in it.
class Listener : public ::testing::Test {
 public:
  testing::ScopedTempHome home;
  std::optional<ListenerProcess> listener;

  [[nodiscard]] fs::path vellery() const { return home.home() / "vellery"; }
  [[nodiscard]] fs::path agent_file(std::string_view name) const { return vellery() / kAgent / name; }
  [[nodiscard]] Json record() const { return parse_json(testing::read_text(agent_file("info.json"))); }

  // A child runs in the scratch directory and sees this home, and nothing
  // of the machine's own profile or of a listener that may have started
  // this test run.
  [[nodiscard]] ChildOptions child(bool trace = false) const {
    return testing::scratch_child(home.root(), home.home(), trace);
  }

  [[nodiscard]] std::vector<std::string> listen_arguments(const std::vector<std::string>& extra) const {
    std::vector<std::string> arguments{"poll", kAgent, "listen", "--interval-ms",
                                       std::to_string(kInterval.count())};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  [[nodiscard]] std::expected<ListenerProcess, std::string> spawn(const std::vector<std::string>& extra,
                                                                  const ChildOptions& options) const {
    return ListenerProcess::start(testing::vell_executable(), listen_arguments(extra), options);
  }

  void start_listener(const std::vector<std::string>& extra, const ChildOptions& options) {
    auto started = spawn(extra, options);
    ASSERT_TRUE(started) << started.error();
    listener.emplace(std::move(*started));
  }

  // Until the agent counts as waiting: the marker comes right after the registry row.
  void await_waiting() {
    ASSERT_TRUE(eventually([&] { return fs::exists(agent_file(".idle-ready")); }, kStartLimit))
        << "stderr: " << listener->text(ChildStream::error);
  }

  void start_waiting(const std::vector<std::string>& extra, const ChildOptions& options) {
    ASSERT_NO_FATAL_FAILURE(start_listener(extra, options));
    ASSERT_NO_FATAL_FAILURE(await_waiting());
  }

  // Stamps from long ago, and a few passes: the listener knows its spool
  // empty and skips its drains while the files stay as they are, so that a
  // pass does nothing but look.
  void settle_spool() const {
    for (const char* name : {"spool.db", "spool.db-wal"}) {
      if (fs::exists(agent_file(name)))
        fs::last_write_time(agent_file(name), fs::file_time_type::clock::now() - 10s);
    }
    std::this_thread::sleep_for(3 * kInterval);
  }

  [[nodiscard]] CompletedRun vell(const std::vector<std::string>& arguments) const {
    return testing::run_to_end(testing::vell_executable(), arguments, child(), kStartLimit);
  }

  // A deferred row is never delivered on its own, only together with an arrival.
  void insert_deferred(std::string_view from, std::string_view body) const {
    auto spool = sqlite::open_store(agent_file("spool.db"));
    ASSERT_TRUE(spool);
    auto insert = spool->prepare(fmt::format(
        "INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('{}', '{}', 0, 1)", from, body));
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->run());
  }

  [[nodiscard]] std::string output() const { return listener->text(ChildStream::output); }
  [[nodiscard]] std::string error() const { return listener->text(ChildStream::error); }
};

// --- Start-up -----------------------------------------------------------

struct RecordCase {
  std::string name;
  std::vector<std::string> flags;
  std::string state;
  bool has_cwd;
};
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class ListenerRecord : public Listener, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(ListenerRecord, ReadyLineRecordAndStatusFile) {
  std::vector<std::string> extra = GetParam().flags;
  extra.insert(extra.end(), {"--mode", "watch", "--session", "s-1"});
  ASSERT_NO_FATAL_FAILURE(start_waiting(extra, child()));

  EXPECT_EQ(error(), kReadyLine);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(testing::read_text(agent_file("status")),
            fmt::format("STATUS:agent pid={} mode=watch", listener->pid()));
  EXPECT_TRUE(fs::exists(agent_file("ready")));
  EXPECT_TRUE(lookup_address(kAgent, vellery()).has_value()) << "registered before it waits";

  const std::string text = testing::read_text(agent_file("info.json"));
  Json stored = parse_json(text);
  ASSERT_TRUE(stored.is_object()) << text;
  EXPECT_EQ(stored.dump(), text) << "compact JSON, no line feed";
  std::vector<std::string> expected_keys{"vell_id",    "started", "mode",      "pid",
                                         "session_id", "state",   "parent_pid"};
  if (GetParam().has_cwd) expected_keys.push_back("cwd");
  EXPECT_EQ(keys_of(stored), expected_keys);
  EXPECT_EQ(stored["vell_id"], kAgent);
  EXPECT_TRUE(
      std::regex_match(stored.value("started", ""), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[DS]?T)")))
      << stored["started"];
  EXPECT_EQ(stored["mode"], "watch");
  EXPECT_TRUE(stored["pid"].is_number_unsigned());
  EXPECT_EQ(stored["pid"], listener->pid());
  EXPECT_EQ(stored["session_id"], "s-1");
  EXPECT_EQ(stored["state"], GetParam().state);
  // The host is the nearest "claude" ancestor, else the direct parent: this test.
  const auto table = platform::process_table_snapshot();
  ASSERT_TRUE(table);
  EXPECT_EQ(stored["parent_pid"], find_host_pid(*table, listener->pid()).value_or(0));
  if (GetParam().has_cwd) {
    const std::string cwd = stored.value("cwd", "");
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(path_from_utf8(cwd), home.root(), error))
        << cwd << " is where the listener runs";
    EXPECT_EQ(cwd.find('\\'), std::string::npos) << cwd;
    EXPECT_FALSE(cwd.starts_with("//?/")) << cwd;
  }
}

INSTANTIATE_TEST_SUITE_P(States, ListenerRecord,
                         ::testing::Values(RecordCase{"plain", {}, "listener", false},
                                           RecordCase{"live", {"--live"}, "live", true},
                                           RecordCase{"psyche", {"--psyche"}, "psyche", false},
                                           RecordCase{"both", {"--live", "--psyche"}, "psyche", false}),
                         [](const auto& info) { return info.param.name; });

struct QueueCase {
  std::string name;
  std::vector<std::string> senders;
  std::string drain_line;  // empty: none expected
};
void PrintTo(const QueueCase& c, std::ostream* out) { *out << c.name; }

class ListenerQueue : public Listener, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(ListenerQueue, HandsOverWhatWasQueuedWhileNoListenerRan) {
  std::string expected_output;
  for (std::size_t i = 0; i < GetParam().senders.size(); ++i) {
    const std::string body = "queued " + std::to_string(i);
    ASSERT_TRUE(spool_message(kAgent, GetParam().senders[i], body, vellery()));
    expected_output += msg_event(GetParam().senders[i], body);
  }
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));

  EXPECT_EQ(output(), expected_output) << "one EVENT line per message, in spool order";
  const std::string drain =
      GetParam().drain_line.empty() ? "" : "\x1b[36m\u2713 " + GetParam().drain_line + "\x1b[0m\n";
  EXPECT_EQ(error(), kReadyLine + drain);
  EXPECT_EQ(record()["pid"], "BUSY");
  const auto pending = list_pending(kAgent, vellery());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty()) << "every queued message is marked delivered";
}

INSTANTIATE_TEST_SUITE_P(
    Senders, ListenerQueue,
    ::testing::Values(QueueCase{"three", {"b", "a", "b"}, "DRAIN:3 queued messages (senders: a, b)"},
                      QueueCase{"anonymous", {"", ""}, "DRAIN:2 queued messages (senders: anonymous)"},
                      QueueCase{"one", {"solo"}, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Listener, RefusesToRunBesideALiveListenerUnlessFresh) {
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  const std::uint32_t first = listener->pid();

  const CompletedRun second = vell(listen_arguments({}));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(
      second.error,
      fmt::format("\x1b[31m\u26A0 DUPLICATE:agent already has an active listener (pid {})\x1b[0m\n", first));
  EXPECT_EQ(second.output, "");
  EXPECT_EQ(record()["pid"], first);
  EXPECT_EQ(listener->wait_for_exit(0ms), std::nullopt) << "the first listener goes on";

  auto fresh = spawn({"--fresh"}, child());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->wait_for(ChildStream::error, kReadyLine, kStartLimit))
      << fresh->text(ChildStream::error);
  // The record is written in place: a read may catch it half-written.
  const auto names = [&](const ListenerProcess& process) {
    const Json now = record();
    return now.is_object() && now["pid"] == process.pid();
  };
  EXPECT_TRUE(eventually([&] { return names(*fresh); }, kStartLimit)) << record().dump();
  EXPECT_EQ(fresh->text(ChildStream::error).find("DUPLICATE"), std::string::npos);

  // A handoff child starts beside the live parent that waits for it.
  ChildOptions handoff_child = child();
  handoff_child.environment.push_back({"VELL_HANDOFF_CHILD", "1"});
  auto taking_over = spawn({}, handoff_child);
  ASSERT_TRUE(taking_over) << taking_over.error();
  EXPECT_TRUE(eventually([&] { return names(*taking_over); }, kStartLimit))
      << taking_over->text(ChildStream::error);
  EXPECT_EQ(taking_over->wait_for_exit(0ms), std::nullopt) << taking_over->text(ChildStream::error);
  EXPECT_EQ(taking_over->text(ChildStream::error).find("DUPLICATE"), std::string::npos);
}

// Listeners of one agent started at the same moment: one serves, every
// other one ends with the DUPLICATE line naming it.
TEST_F(Listener, OfListenersStartedTogetherExactlyOneServes) {
  constexpr int kCount = 4;
  std::vector<ListenerProcess> started;
  for (int i = 0; i < kCount; ++i) {
    auto one = spawn({}, child());
    ASSERT_TRUE(one) << one.error();
    started.push_back(std::move(*one));
  }
  std::vector<std::optional<int>> statuses(kCount);
  const auto ended = [&] {
    int count = 0;
    for (int i = 0; i < kCount; ++i) {
      if (!statuses[i]) statuses[i] = started[i].wait_for_exit(0ms);
      count += statuses[i] ? 1 : 0;
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return ended() == kCount - 1; }, kStartLimit)) << ended() << " ended";
  std::this_thread::sleep_for(3 * kInterval);
  ASSERT_EQ(ended(), kCount - 1);
  for (int i = 0; i < kCount; ++i) {
    if (!statuses[i]) {
      ASSERT_TRUE(eventually([&] { return lookup_pid(kAgent, vellery()) == started[i].pid(); }, kStartLimit));
      continue;
    }
    EXPECT_EQ(statuses[i], 1);
    EXPECT_NE(
        started[i].text(ChildStream::error).find("DUPLICATE:agent already has an active listener (pid "),
        std::string::npos)
        << started[i].text(ChildStream::error);
  }
}

TEST_F(Listener, ARecordOfAnEndedListenerDoesNotBlockAndAPresentReadyFileSkipsReady) {
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  listener.reset();  // killed: its record, ready file and marker stay behind
  ASSERT_TRUE(platform::remove_file(agent_file(".idle-ready")));

  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  EXPECT_EQ(error(), "") << "no DUPLICATE, and no READY while the ready file exists";
  EXPECT_EQ(record()["pid"], listener->pid());
}

// --- Messages -----------------------------------------------------------

TEST_F(Listener, AMessageForAWaitingAgentComesAfterEverythingStillInTheSpool) {
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  ASSERT_NO_FATAL_FAILURE(insert_deferred("early", "held back"));
  std::this_thread::sleep_for(2 * kInterval);  // passes that must leave the deferred row alone
  EXPECT_EQ(output(), "");

  EXPECT_EQ(deliver_message_with_outcome(kAgent, "x", "hi"), DeliveryOutcome::delivered_live);
  EXPECT_TRUE(listener->wait_for(ChildStream::output, msg_event("x", "hi"), kStartLimit));
  EXPECT_EQ(output(), msg_event("early", "held back") + msg_event("x", "hi"));
  EXPECT_TRUE(eventually([&] { return fs::exists(agent_file(".idle-ready")); }, kInterval + kSlack))
      << "the agent waits again after the delivery";
}

TEST_F(Listener, AMessageForABusyAgentWaitsInTheSpoolUntilTheAgentWaitsAgain) {
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  ASSERT_TRUE(platform::remove_file(agent_file(".idle-ready")));

  EXPECT_EQ(deliver_message_with_outcome(kAgent, "x", "later"), DeliveryOutcome::delivered_live);
  ASSERT_TRUE(eventually(
      [&] {
        const auto pending = list_pending(kAgent, vellery());
        return pending && pending->size() == 1 && pending->front().from_id == "x" &&
               pending->front().body == "later";
      },
      kStartLimit));
  std::this_thread::sleep_for(2 * kInterval);
  EXPECT_EQ(output(), "") << "nothing is printed while the agent is busy";

  const auto marked = Clock::now();
  testing::write_text(agent_file(".idle-ready"), "");
  EXPECT_TRUE(listener->wait_for(ChildStream::output, msg_event("x", "later"), kInterval + kSlack))
      << "printed at the end of the next pass";
  EXPECT_LT(Clock::now() - marked, kInterval + kSlack);
  EXPECT_EQ(output(), msg_event("x", "later"));
  EXPECT_TRUE(eventually([&] { return fs::exists(agent_file(".idle-ready")); }, kInterval + kSlack));
  const auto pending = list_pending(kAgent, vellery());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

// The listener finds its agent's files in the vellery directory that the
// path names at each pass, not in one it looked into before: another
// directory swapped in at the same path (holding the agent's ready file,
// its idle marker and a spooled message) is where the next pass looks,
// even while the spool it looked at before stays as it was.
TEST_F(Listener, AnotherVelleryDirectoryAtThePathIsWhereTheNextPassLooks) {
#ifdef _WIN32
  GTEST_SKIP() << "swaps two directories in one step (renameat2)";
#else
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  settle_spool();

  const fs::path other = home.home() / "vellery.new";
  ASSERT_TRUE(spool_message(kAgent, "x", "found there", other));
  testing::write_text(other / kAgent / "ready", "");
  testing::write_text(other / kAgent / ".idle-ready", "");
  ASSERT_EQ(::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, vellery().c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  EXPECT_TRUE(listener->wait_for(ChildStream::output, msg_event("x", "found there"), kInterval + kSlack))
      << error();
  EXPECT_EQ(output(), msg_event("x", "found there"));
#endif
}

// What the home and vellery directories became while the listener waited
// is what the wake-up after it acts on: another vellery directory swapped
// in with a stop marker stops it, a vellery directory replaced by a link or
// a home opened to others is refused, each within one interval.
struct WakeUpCase {
  std::string name;
  std::function<void(const fs::path& home)> change;
  int status;
  std::string error_part;  // what the error stream ends with, in part
  bool needs_root = false;
};
void PrintTo(const WakeUpCase& c, std::ostream* out) { *out << c.name; }

class ListenerWakeUp : public Listener, public ::testing::WithParamInterface<WakeUpCase> {};

TEST_P(ListenerWakeUp, ActsOnTheDirectoriesAsTheyAreAfterTheWait) {
#ifdef _WIN32
  GTEST_SKIP() << "swaps two directories in one step (renameat2), and rights and links are told on POSIX";
#else
  if (GetParam().needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can give a directory away";
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  settle_spool();
  GetParam().change(home.home());
  const auto changed = Clock::now();
  EXPECT_EQ(listener->wait_for_exit(kInterval + kSlack), GetParam().status) << error();
  EXPECT_LT(Clock::now() - changed, kInterval + kSlack);
  EXPECT_NE(error().find(GetParam().error_part), std::string::npos) << error();
  EXPECT_EQ(output(), "");
#endif
}

#ifdef _WIN32
// The one-step swap, the rights and the links of these cases are POSIX matters.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ListenerWakeUp);
#else
// Another vellery directory at the path, holding the agent's ready file,
// its idle marker and `marker`.
void swap_in_vellery(const fs::path& home, const char* marker) {
  const fs::path other = home / "vellery.new";
  for (const char* name : {"ready", ".idle-ready", marker}) testing::write_text(other / kAgent / name, "");
  ASSERT_EQ(::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, (home / "vellery").c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ListenerWakeUp,
    ::testing::Values(WakeUpCase{"another_vellery_with_a_stop_marker",
                                 [](const fs::path& home) { swap_in_vellery(home, ".stop"); }, 0,
                                 kTerminatedLine},
                      WakeUpCase{"vellery_replaced_by_a_link",
                                 [](const fs::path& home) {
                                   fs::rename(home / "vellery", home / "real");
                                   fs::create_directory_symlink(home / "real", home / "vellery");
                                 },
                                 1, "vellery: it is a link"},
                      WakeUpCase{"home_open_to_others",
                                 [](const fs::path& home) {
                                   fs::permissions(home, fs::perms::all, fs::perm_options::replace);
                                 },
                                 1, "other users can write to it"},
                      WakeUpCase{"vellery_given_to_another_user",
                                 [](const fs::path& home) {
                                   ASSERT_EQ(::chown((home / "vellery").c_str(), 65534, 65534), 0);
                                 },
                                 1, "vellery: it belongs to another user", true}),
    [](const auto& info) { return info.param.name; });
#endif

struct FrameCase {
  std::string name;
  std::string bytes;
  std::string printed;  // empty for a frame the listener drops
};
void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class ListenerFrames : public Listener, public ::testing::WithParamInterface<FrameCase> {};

// Each frame is followed by an ordinary message, which shows that the
// listener took the frame (printing it or dropping it) and went on.
TEST_P(ListenerFrames, PrintsWhatArrivesOverTheWireAndDropsBrokenFrames) {
  // The raw sender writes and closes at once, before its owner is checked.
  ASSERT_NO_FATAL_FAILURE(start_waiting({"--unverified-peers", "accept"}, child()));
  ASSERT_TRUE(testing::send_raw_bytes(kAgent, vellery(), GetParam().bytes));
  EXPECT_EQ(deliver_message_with_outcome(kAgent, "s", "after"), DeliveryOutcome::delivered_live);
  EXPECT_TRUE(listener->wait_for(ChildStream::output, msg_event("s", "after"), kStartLimit));
  EXPECT_EQ(output(), GetParam().printed + msg_event("s", "after"));
}

using testing::frame_bytes;
const std::string kDropEvent =
    R"(<EVENT type="file_drop" kind="commune" path="/w/a&amp;b" from="y"></EVENT>)";

INSTANTIATE_TEST_SUITE_P(
    Frames, ListenerFrames,
    ::testing::Values(FrameCase{"escaped", frame_bytes("__REPLY_TO__:x\"\na<b & \"c\" it's\nline 2\n"),
                                msg_event("x&quot;", "a&lt;b &amp; &quot;c&quot; it's<br>line 2")},
                      FrameCase{"no_sender", frame_bytes("plain\n"), msg_event("", "plain")},
                      FrameCase{"relayed", frame_bytes("__REPLY_TO__:y\n" + kDropEvent + "\n"),
                                kDropEvent + "\n"},
                      FrameCase{"truncated", frame_bytes("complete").substr(0, 7), ""},
                      FrameCase{"oversized", std::string("\x01\x00\x00\x01", 4) + "x", ""},
                      FrameCase{"not_utf8", frame_bytes("\xff\xfe"), ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Listener, SendReportsLiveDeliveryOrSpooling) {
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  const CompletedRun live = vell({"send", kAgent, "hello", "--from", "me"});
  EXPECT_EQ(live.status, 0) << live.error;
  EXPECT_EQ(live.error, "\x1b[36m\u2713 SENT:agent (delivered to its listener)\x1b[0m\n");
  EXPECT_TRUE(listener->wait_for(ChildStream::output, msg_event("me", "hello"), kStartLimit));

  const CompletedRun spooled = vell({"send", "ghost", "hello", "--from", "me"});
  EXPECT_EQ(spooled.status, 0) << spooled.error;
  // "ghost" never ran and was never written to: warned about, spooled all the same.
  EXPECT_EQ(
      spooled.error,
      "\x1b[31m\u26A0 ghost is not a known agent (no directory, no listener): the message waits in a new "
      "spool until a listener of ghost starts\x1b[0m\n"
      "\x1b[36m\u2713 SENT:ghost (spooled: no listener took it)\x1b[0m\n");
  const auto pending = list_pending("ghost", vellery());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().from_id, "me");
  EXPECT_EQ(pending->front().body, "hello");
}

TEST_F(Listener, SendRefusesABodyThatIsNotUtf8BeforeAnythingIsSentOrStored) {
  if (platform::windows_file_names())
    GTEST_SKIP() << "a Windows command line is UTF-16 text: it cannot carry such bytes";
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  for (const std::string& to : {kAgent, std::string("ghost")}) {
    SCOPED_TRACE(to);
    const CompletedRun run = vell({"send", to, "caf\xe9", "--from", "me"});
    EXPECT_EQ(run.status, 2) << run.error;
    EXPECT_NE(run.error.find("not UTF-8"), std::string::npos) << run.error;
    EXPECT_EQ(run.error.find("SENT:"), std::string::npos) << run.error;
    const auto pending = list_pending(to, vellery());
    EXPECT_TRUE(!pending || pending->empty()) << "stored";
  }
  const CompletedRun good = vell({"send", kAgent, "after", "--from", "me"});
  EXPECT_EQ(good.status, 0) << good.error;
  ASSERT_TRUE(listener->wait_for(ChildStream::output, msg_event("me", "after"), kStartLimit));
  EXPECT_EQ(listener->text(ChildStream::output), msg_event("me", "after")) << "the refused body reached it";
}

TEST_F(Listener, AlarmKeepsAPulseFileItCannotReadBeforeReplacingIt) {
  const fs::path pulse_file = pulse_file_path(kAgent);
  fs::path bad = pulse_file;
  bad += ".bad";
  fs::path temporary = pulse_file;
  temporary += ".tmp";
  // A whole array and one byte more, then text that is no JSON at all: each
  // is kept as it was, the later copy replacing the earlier.
  for (const std::string& old_text :
       {std::string("[{\"epoch\": 5, \"message\": \"a\"}, {\"epoch\": 6, \"message\": \"b\"}]x"),
        std::string("not json")}) {
    SCOPED_TRACE(old_text);
    testing::write_text(pulse_file, old_text);
    const CompletedRun run = vell({"alarm", kAgent, "+100", "fresh"});
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_NE(run.error.find("ALARM_WARNING:agent"), std::string::npos) << run.error;
    EXPECT_NE(run.error.find(".json.bad"), std::string::npos) << run.error;
    EXPECT_EQ(testing::read_text(bad), old_text);
    const auto entries = load_pulse_cache(pulse_file).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().message, "fresh");
    EXPECT_FALSE(fs::exists(temporary));
  }
  // A readable file is appended to, and warns of nothing.
  const CompletedRun again = vell({"alarm", kAgent, "+100", "second"});
  EXPECT_EQ(again.status, 0) << again.error;
  EXPECT_EQ(again.error.find("ALARM_WARNING"), std::string::npos) << again.error;
  EXPECT_EQ(load_pulse_cache(pulse_file).entries.size(), 2u);
}

// --- Stopping -------------------------------------------------------------

struct StopCase {
  std::string name;
  // Asks the running listener to stop; false when the request failed.
  std::function<bool(Listener&)> request;
  bool interrupts = false;
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ListenerStop : public Listener, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ListenerStop, EndsWithTheTerminatedLineWithinAboutOneInterval) {
  ChildOptions options = child();
  options.interruptible = GetParam().interrupts;
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, options));
  const std::uint32_t pid = listener->pid();
  ASSERT_TRUE(GetParam().request(*this));
  const auto requested = Clock::now();
  EXPECT_EQ(listener->wait_for_exit(kInterval + kSlack), 0) << error();
  EXPECT_LT(Clock::now() - requested, kInterval + kSlack);

  EXPECT_TRUE(error().ends_with(kTerminatedLine)) << error();
  EXPECT_EQ(output(), "");
  EXPECT_FALSE(fs::exists(agent_file("ready")));
  EXPECT_FALSE(fs::exists(agent_file(".stop")));
  EXPECT_EQ(lookup_address(kAgent, vellery()), std::nullopt) << "deregistered";
  EXPECT_EQ(record()["pid"], pid) << "the record is left as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ListenerStop,
    ::testing::Values(StopCase{"stop_marker",
                               [](Listener& test) {
                                 testing::write_text(test.agent_file(".stop"), "");
                                 return true;
                               }},
                      StopCase{
                          "ready_file_deleted",
                          [](Listener& test) { return platform::remove_file(test.agent_file("ready")); }},
                      StopCase{"interrupt", [](Listener& test) { return test.listener->interrupt(); }, true},
                      StopCase{"stop_command",
                               [](Listener& test) {
                                 const CompletedRun stop = test.vell({"stop", kAgent});
                                 return stop.status == 0 &&
                                        stop.error == "\x1b[36m\u2713 STOP_REQUESTED:agent\x1b[0m\n";
                               }}),
    [](const auto& info) { return info.param.name; });

TEST_F(Listener, TriggerEndsTheListenerWithPulseTrigger) {
  ASSERT_NO_FATAL_FAILURE(start_waiting({"--trigger", "2"}, child()));
  const auto bound = Clock::now();
  EXPECT_EQ(listener->wait_for_exit(2s + kSlack), 0) << error();
  const auto lasted = Clock::now() - bound;
  EXPECT_GT(lasted, 1500ms);
  EXPECT_LT(lasted, 2s + kSlack);

  EXPECT_TRUE(
      std::regex_match(output(), std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[DS]?T\)\n)")))
      << output();
  EXPECT_EQ(error(), kReadyLine);
  EXPECT_EQ(record()["pid"], "BUSY");
  EXPECT_EQ(lookup_address(kAgent, vellery()), std::nullopt);
  EXPECT_FALSE(fs::exists(agent_file(".idle-ready")));
}

// A listener that ends after a --fresh one of the same agent registered
// leaves the newer listener's row in place.
TEST_F(Listener, AnEndingListenerRemovesOnlyItsOwnRegistryRow) {
  ASSERT_NO_FATAL_FAILURE(start_waiting({"--trigger", "3"}, child()));
  auto fresh = spawn({"--fresh"}, child());
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(eventually([&] { return lookup_pid(kAgent, vellery()) == fresh->pid(); }, kStartLimit))
      << fresh->text(ChildStream::error);
  EXPECT_EQ(listener->wait_for_exit(kStartLimit), 0) << error();
  EXPECT_EQ(lookup_pid(kAgent, vellery()), fresh->pid());
  EXPECT_TRUE(lookup_address(kAgent, vellery()).has_value());
}

// Standard output closed by its reader: a message that cannot be printed
// was not delivered. It stays in the spool, the listener leaves the
// registry, says why and ends with 1, and the next listener prints it.
TEST_F(Listener, AMessageThatCannotBePrintedStaysInTheSpool) {
  ChildOptions closed = child();
  closed.output_closed = true;
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, closed));
  EXPECT_EQ(vell({"send", kAgent, "kept", "--from", "x"}).status, 0);
  EXPECT_EQ(listener->wait_for_exit(kStartLimit), 1) << error();
  EXPECT_NE(error().find("OUTPUT_GONE:agent (standard output is closed; 1 message(s) kept in the spool)"),
            std::string::npos)
      << error();
  EXPECT_EQ(lookup_address(kAgent, vellery()), std::nullopt);
  const CompletedRun spooled = vell({"send", kAgent, "later", "--from", "y"});
  EXPECT_NE(spooled.error.find("spooled"), std::string::npos) << spooled.error;

  ASSERT_NO_FATAL_FAILURE(start_listener({"--exit-on-delivery"}, child()));
  EXPECT_EQ(listener->wait_for_exit(kStartLimit), 0) << error();
  EXPECT_EQ(output(), msg_event("x", "kept") + msg_event("y", "later"));
}

// Frames that arrive together, the listener held still meanwhile: with the
// agent waiting they come out after what the spool still held, in the
// order sent; with the agent busy they go into the spool in that order;
// with standard output gone they are kept in the spool and the next
// listener prints them. Each sender hears an orderly end either way.
struct ArrivalCase {
  std::string name;
  bool busy;
  bool output_closed;
};
void PrintTo(const ArrivalCase& c, std::ostream* out) { *out << c.name; }

class ListenerArrival : public Listener, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(ListenerArrival, TakesEveryFrameOfOneArrivalInOrderAndConfirmsEach) {
#ifdef _WIN32
  GTEST_SKIP() << "holds the listener still with SIGSTOP";
#else
  const ArrivalCase& c = GetParam();
  ChildOptions options = child();
  options.output_closed = c.output_closed;
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, options));
  if (c.busy) {
    ASSERT_TRUE(platform::remove_file(agent_file(".idle-ready")));
  }
  // Standard output that is gone refuses the queued line before the arrivals' ones.
  const bool queued = !c.output_closed;
  if (queued) {
    ASSERT_NO_FATAL_FAILURE(insert_deferred("early", "queued"));
  }
  const auto address = testing::registered_address(kAgent, vellery());
  ASSERT_TRUE(address) << address.error();

  constexpr int kFrames = 5;
  const auto pid = static_cast<pid_t>(listener->pid());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::vector<platform::Socket> senders;
  std::vector<std::string> sent;
  for (int n = 0; n < kFrames; ++n) {
    sent.push_back(fmt::format("together-{}", n));
    auto sender = platform::connect_with_timeout(*address, 2s);
    EXPECT_TRUE(sender) << sender.error();
    if (!sender) break;
    EXPECT_TRUE(platform::send_some(*sender, testing::frame_bytes("__REPLY_TO__:s\n" + sent.back() + "\n")));
    senders.push_back(std::move(*sender));
  }
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_EQ(senders.size(), sent.size());
  for (const auto& sender : senders) {
    EXPECT_EQ(platform::wait_for_peer_end(sender, Clock::now() + kStartLimit), platform::PeerEnd::orderly);
  }

  std::string printed = queued ? msg_event("early", "queued") : "";
  for (const auto& body : sent) printed += msg_event("s", body);
  if (c.output_closed) {
    EXPECT_EQ(listener->wait_for_exit(kStartLimit), 1) << error();
    EXPECT_NE(error().find(fmt::format(
                  "OUTPUT_GONE:agent (standard output is closed; {} message(s) kept in the spool)", kFrames)),
              std::string::npos)
        << error();
    ASSERT_NO_FATAL_FAILURE(start_listener({"--exit-on-delivery"}, child()));
    EXPECT_EQ(listener->wait_for_exit(kStartLimit), 0) << error();
    EXPECT_EQ(output(), printed);
  } else if (c.busy) {
    const auto pending = list_pending(kAgent, vellery());
    ASSERT_TRUE(pending);
    std::vector<std::string> bodies;
    for (const auto& message : *pending) bodies.push_back(message.body);
    sent.insert(sent.begin(), "queued");
    EXPECT_EQ(bodies, sent);
    EXPECT_EQ(output(), "");
  } else {
    EXPECT_TRUE(listener->wait_for(ChildStream::output, msg_event("s", sent.back()), kStartLimit));
    EXPECT_EQ(output(), printed);
    EXPECT_TRUE(eventually([&] { return fs::exists(agent_file(".idle-ready")); }, kSlack))
        << "the agent waits again after the delivery";
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(States, ListenerArrival,
                         ::testing::Values(ArrivalCase{"waiting", false, false},
                                           ArrivalCase{"busy", true, false},
                                           ArrivalCase{"output_closed", false, true}),
                         [](const auto& info) { return info.param.name; });

// Another process holding the pulse file's lock (stopped mid-write, a
// stalled disk) does not freeze the listener: messages still come through,
// the due alarm fires once, and leaves the file once the lock is free.
// `vell alarm` gives up after a while and names the lock file.
TEST_F(Listener, AHeldPulseLockFreezesNeitherTheListenerNorAlarm) {
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  const fs::path pulses = pulse_file_path(kAgent);
  {
    auto held = platform::FileLock::acquire(pulse_lock_path(pulses));
    ASSERT_TRUE(held) << held.error();
    write_pulse_file(pulses, std::vector<PulseEntry>{{1, "due"}});
    ASSERT_TRUE(listener->wait_for(ChildStream::output, "due</EVENT>", kStartLimit)) << error();
    EXPECT_EQ(vell({"send", kAgent, "still here", "--from", "x"}).status, 0);
    EXPECT_TRUE(listener->wait_for(ChildStream::output, msg_event("x", "still here"), 2s)) << error();

    const CompletedRun alarm = vell({"alarm", kAgent, "+60", "later"});
    EXPECT_EQ(alarm.status, 1);
    EXPECT_NE(alarm.error.find("ALARM_FAILED:agent (the lock file " + path_to_utf8(pulse_lock_path(pulses))),
              std::string::npos)
        << alarm.error;
  }
  EXPECT_TRUE(eventually([&] { return testing::read_text(pulses) == "[]"; }, kStartLimit))
      << testing::read_text(pulses);
  std::this_thread::sleep_for(3 * kInterval);
  const std::string out = output();
  std::size_t fired = 0;
  for (auto at = out.find("due</EVENT>"); at != std::string::npos; at = out.find("due</EVENT>", at + 1))
    ++fired;
  EXPECT_EQ(fired, 1u) << out;
}

// An alarm cancelled while the listener already holds it and sleeps until
// its second never fires, and the one due with it still does, once: the
// firing reads the pulse file again under its lock instead of trusting the
// copy it loaded. The interval is longer than the wait, so no pass in
// between reloads the file.
TEST_F(Listener, AnAlarmCancelledWhileTheListenerWaitsForItNeverFires) {
  const fs::path pulses = pulse_file_path(kAgent);
  const auto due = static_cast<std::int64_t>(now_secs()) + 5;
  write_pulse_file(pulses, std::vector<PulseEntry>{{due, "doomed"}, {due, "kept"}});
  auto started = ListenerProcess::start(testing::vell_executable(),
                                        {"poll", kAgent, "listen", "--interval-ms", "7000"}, child());
  ASSERT_TRUE(started) << started.error();
  listener.emplace(std::move(*started));
  ASSERT_NO_FATAL_FAILURE(await_waiting());
  std::this_thread::sleep_for(300ms);  // into its first wait, past the pass's look at the file
  if (static_cast<std::int64_t>(now_secs()) >= due - 1) GTEST_SKIP() << "the listener started too slowly";

  const CompletedRun cancel = vell({"alarm", "--cancel", kAgent, "--match", "doomed"});
  EXPECT_EQ(cancel.status, 0) << cancel.error;
  EXPECT_NE(cancel.error.find("doomed"), std::string::npos) << cancel.error;
  ASSERT_TRUE(listener->wait_for(ChildStream::output, "kept</EVENT>", kStartLimit)) << error();
  std::this_thread::sleep_for(kSlack);
  const std::string out = output();
  EXPECT_EQ(out.find("doomed"), std::string::npos) << out;
  EXPECT_EQ(out.find("kept</EVENT>"), out.rfind("kept</EVENT>")) << out;
  EXPECT_EQ(testing::read_text(pulses), "[]");
}

TEST_F(Listener, ATriggerBeyondTheClocksRangeNeverComes) {
  for (const char* seconds : {"10000000000", "18446744073709551615"}) {
    SCOPED_TRACE(seconds);
    ASSERT_NO_FATAL_FAILURE(start_waiting({"--fresh", "--trigger", seconds}, child()));
    EXPECT_EQ(listener->wait_for_exit(3 * kInterval), std::nullopt) << output();
    EXPECT_EQ(output(), "");
    listener.reset();
  }
}

struct DeliveryCase {
  std::string name;
  std::function<void(const fs::path& vellery)> before_start;
  std::function<void()> once_waiting;  // nothing when the listener ends during start-up
  std::string printed;
};
void PrintTo(const DeliveryCase& c, std::ostream* out) { *out << c.name; }

class ListenerExitOnDelivery : public Listener, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(ListenerExitOnDelivery, EndsAfterTheFirstBatchAndRetires) {
  GetParam().before_start(vellery());
  ASSERT_NO_FATAL_FAILURE(start_listener({"--exit-on-delivery"}, child()));
  if (GetParam().once_waiting) {
    ASSERT_NO_FATAL_FAILURE(await_waiting());
    GetParam().once_waiting();
  }
  EXPECT_EQ(listener->wait_for_exit(kStartLimit), 0) << error();
  EXPECT_EQ(output(), GetParam().printed);
  EXPECT_EQ(record()["pid"], "BUSY");
  EXPECT_EQ(lookup_address(kAgent, vellery()), std::nullopt);
  EXPECT_FALSE(fs::exists(agent_file(".idle-ready")));
}

INSTANTIATE_TEST_SUITE_P(
    Batches, ListenerExitOnDelivery,
    ::testing::Values(DeliveryCase{"queued_at_start",
                                   [](const fs::path& vellery) {
                                     ASSERT_TRUE(spool_message(kAgent, "a", "one", vellery));
                                     ASSERT_TRUE(spool_message(kAgent, "b", "two", vellery));
                                   },
                                   nullptr, msg_event("a", "one") + msg_event("b", "two")},
                      DeliveryCase{"live_message", [](const fs::path&) {},
                                   [] {
                                     EXPECT_EQ(deliver_message_with_outcome(kAgent, "x", "go"),
                                               DeliveryOutcome::delivered_live);
                                   },
                                   msg_event("x", "go")},
                      DeliveryCase{
                          "spooled_while_waiting", [](const fs::path&) {},
                          [] { ASSERT_TRUE(spool_message(kAgent, "y", "from the spool", vellery_dir())); },
                          msg_event("y", "from the spool")}),
    [](const auto& info) { return info.param.name; });

// --- Alarms ---------------------------------------------------------------

// The due second of the alarm that an EVENT line names, when it is one of `candidates`.
std::optional<std::int64_t> target_of(const std::string& line, std::int64_t first, std::int64_t last) {
  for (std::int64_t epoch = first; epoch <= last; ++epoch) {
    if (line.starts_with("<EVENT type=\"alarm\" target-time=\"" + local_iso_time(epoch) +
                         "\" current-time=\"")) {
      return epoch;
    }
  }
  return std::nullopt;
}

struct AlarmCase {
  std::string name;
  // Schedules an alarm with the body "wake <up> & go" due a second or two
  // from now; returns the earliest and latest due second it may have chosen.
  std::function<std::pair<std::int64_t, std::int64_t>(Listener&)> schedule;
};
void PrintTo(const AlarmCase& c, std::ostream* out) { *out << c.name; }

class ListenerAlarm : public Listener, public ::testing::WithParamInterface<AlarmCase> {};

TEST_P(ListenerAlarm, AnAlarmAddedMidRunFiresInItsSecondWhileTheAgentWaits) {
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child()));
  const auto [first, last] = GetParam().schedule(*this);
  const std::string body = ">wake &lt;up&gt; &amp; go</EVENT>\n";
  ASSERT_TRUE(listener->wait_for(ChildStream::output, body, 3s + kSlack)) << output();
  const auto seen = std::chrono::system_clock::now();

  const std::string line = output();
  const auto due = target_of(line, first, last);
  ASSERT_TRUE(due) << line;
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(<EVENT type="alarm" target-time="[^"]+" current-time=")"
                                                R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d">.*\n)")))
      << line;
  const auto due_at = std::chrono::system_clock::time_point(std::chrono::seconds(*due));
  EXPECT_GE(seen, due_at) << "never before its second";
  EXPECT_LT(seen - due_at, 1s + kSlack);
  EXPECT_TRUE(eventually([&] { return testing::read_text(pulse_file_path(kAgent)) == "[]"; }, kSlack));
  EXPECT_TRUE(eventually([&] { return fs::exists(agent_file(".idle-ready")); }, kSlack));
}

INSTANTIATE_TEST_SUITE_P(
    Schedulers, ListenerAlarm,
    ::testing::Values(AlarmCase{"add_alarm",
                                [](Listener&) {
                                  const auto due = static_cast<std::int64_t>(now_secs()) + 2;
                                  add_alarm(kAgent, due, "wake <up> & go");
                                  return std::pair{due, due};
                                }},
                      AlarmCase{
                          "alarm_command",
                          [](Listener& test) {
                            const auto before = static_cast<std::int64_t>(now_secs());
                            const CompletedRun run = test.vell({"alarm", kAgent, "+1", "wake <up> & go"});
                            EXPECT_EQ(run.status, 0) << run.error;
                            EXPECT_NE(run.error.find("ALARM:agent at "), std::string::npos) << run.error;
                            const auto after = static_cast<std::int64_t>(now_secs());
                            return std::pair{before + 1, after + 1};
                          }}),
    [](const auto& info) { return info.param.name; });

TEST_F(Listener, ADeletedPulseFileTakesItsAlarmsAwayUntilItIsWrittenAgain) {
  ASSERT_NO_FATAL_FAILURE(start_waiting({}, child(/*trace=*/true)));
  // The waiting marker comes before the start-up alarm scan; after the first
  // pass line, a new alarm can only reach the cache through a reload.
  ASSERT_TRUE(listener->wait_for(ChildStream::error, "[POLL-DEBUG] deadline: ", kSlack)) << error();
  const fs::path pulse_file = pulse_file_path(kAgent);
  const auto due = static_cast<std::int64_t>(now_secs()) + 2;
  add_alarm(kAgent, due, "comeback");
  ASSERT_TRUE(listener->wait_for(ChildStream::error, "loaded 1 entries from pulse file", kSlack)) << error();
  const std::string saved = testing::read_text(pulse_file);
  ASSERT_TRUE(platform::remove_file(pulse_file));
  ASSERT_TRUE(listener->wait_for(ChildStream::error, "loaded 0 entries from pulse file", kSlack)) << error();

  // Past the alarm's second, with the file gone: nothing fires.
  const auto due_at = std::chrono::system_clock::time_point(std::chrono::seconds(due));
  std::this_thread::sleep_until(due_at + 2 * kInterval);
  EXPECT_EQ(output(), "");
  EXPECT_FALSE(fs::exists(pulse_file));

  const fs::path staged = pulse_file.parent_path() / "staged.tmp";
  ASSERT_TRUE(platform::write_file(staged, saved));
  ASSERT_TRUE(platform::replace_file(staged, pulse_file));
  EXPECT_TRUE(listener->wait_for(ChildStream::output, ">comeback</EVENT>\n", kInterval + kSlack))
      << "the overdue alarm fires in the pass that loads it again";
  EXPECT_TRUE(eventually([&] { return testing::read_text(pulse_file) == "[]"; }, kSlack));
}

// --- Other commands -------------------------------------------------------

TEST_F(Listener, VersionNamesTheRelease) {
  const CompletedRun run = vell({"--version"});
  EXPECT_EQ(run.status, 0);
  // Windows' text-mode standard output ends the line with CR LF.
  EXPECT_TRUE(std::regex_match(run.output, std::regex("quv v1\\.10\\.9\r?\n"))) << run.output;
}

struct InvalidIdCase {
  std::string name;
  std::vector<std::string> arguments;
};
void PrintTo(const InvalidIdCase& c, std::ostream* out) { *out << c.name; }

class InvalidAgentId : public Listener, public ::testing::WithParamInterface<InvalidIdCase> {};

TEST_P(InvalidAgentId, IsRefusedWithStatusTwoBeforeAnythingIsWritten) {
  const CompletedRun run = vell(GetParam().arguments);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, "");
  EXPECT_NE(run.error.find("Invalid agent id"), std::string::npos) << run.error;
  EXPECT_FALSE(fs::exists(home.home())) << "the home was created";
}

INSTANTIATE_TEST_SUITE_P(Commands, InvalidAgentId,
                         ::testing::Values(InvalidIdCase{"poll_parent", {"poll", "../x", "listen"}},
                                           InvalidIdCase{"poll_fresh_nested",
                                                         {"poll", "a/b", "listen", "--fresh"}},
                                           InvalidIdCase{"poll_dot_dot", {"poll", "..", "listen"}},
                                           InvalidIdCase{"send", {"send", "../x", "hi"}},
                                           InvalidIdCase{"alarm", {"alarm", "../x", "+1", "wake"}},
                                           InvalidIdCase{"stop", {"stop", "../x"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vell
