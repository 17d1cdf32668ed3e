// The commands that show and change an agent's alarms and messages, run as
// the real vell executable against a scratch home with running, stopped
// and killed listeners: what they print, what they leave on disk, and how
// they fail on files they cannot use.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/spool/spool.hpp"
#include "common/spool/sqlite_db.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/vellery/relay_view.hpp"
#include "support/eventually.hpp"
#include "support/listener_process.hpp"
#include "support/temp_home.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildStream;
using testing::CompletedRun;
using testing::eventually;
using testing::ListenerProcess;
using Json = nlohmann::ordered_json;

// The longest any child process or awaited condition may take. Waits end as soon as the condition
// holds, so a generous limit costs time only when a test fails.
constexpr auto kLimit = 30s;

std::int64_t now() { return static_cast<std::int64_t>(now_secs()); }

// Bad JSON gives a discarded value instead of an exception, so a test fails at its own check, with
// the output at hand.
Json parse_json(const std::string& text) { return Json::parse(text, nullptr, /*allow_exceptions=*/false); }

// Gives each test its own scratch home and runs the executable against it. `listeners` is declared
// after `home` and so destroyed first: the processes are ended before the directory they work in
// is removed.
class Commands : public ::testing::Test {
 public:
  testing::ScopedTempHome home;
  std::vector<ListenerProcess> listeners;

  [[nodiscard]] fs::path vellery() const { return home.home() / "vellery"; }
  [[nodiscard]] fs::path pulse_file(const std::string& id) const {
    return home.home() / "pulses" / (id + ".json");
  }

  // The environment of each child: its home and profile directories point into the scratch tree,
  // and the zone is fixed to UTC. The entries with std::nullopt keep settings of the shell that
  // runs the tests from reaching the child.
  [[nodiscard]] ChildOptions child(std::vector<testing::EnvSetting> extra = {}) const {
    const std::string root = path_to_utf8(home.root());
    ChildOptions options{.environment = {{"QUV_HOME", path_to_utf8(home.home())},
                                         {"USERPROFILE", root},
                                         {"LOCALAPPDATA", root},
                                         {"NO_COLOR", std::nullopt},
                                         {"TZ", "UTC"},
                                         {"VELL_HANDOFF_CHILD", std::nullopt},
                                         {"VELL_UNDER_WRAPPER", std::nullopt}},
                         .directory = home.root()};
    // Appended last, so that a test's own value comes after the default for the same name; the
    // NO_COLOR test depends on this.
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    return options;
  }

  [[nodiscard]] CompletedRun vell(const std::vector<std::string>& arguments, ChildOptions options) const {
    // Carriage returns are removed from both streams, so that the expected texts hold where lines
    // end in \r\n too.
    auto run = testing::run_to_end(testing::vell_executable(), arguments, options, kLimit);
    std::erase(run.output, '\r');
    std::erase(run.error, '\r');
    return run;
  }
  [[nodiscard]] CompletedRun vell(const std::vector<std::string>& arguments) const {
    return vell(arguments, child());
  }

  // A listener of `id`, waiting once its idle-ready marker is there.
  void start_listener(const std::string& id) {
    // ASSERT leaves only this helper, not the test that called it, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    auto started = ListenerProcess::start(testing::vell_executable(),
                                          {"poll", id, "listen", "--interval-ms", "100"}, child());
    ASSERT_TRUE(started) << started.error();
    listeners.push_back(std::move(*started));
    // Commands run before the marker exists could meet a listener that is still starting up.
    ASSERT_TRUE(eventually([&] { return fs::exists(vellery() / id / ".idle-ready"); }, kLimit))
        << listeners.back().text(ChildStream::error);
  }

  // Gives a null value when no row has the id, so a test can check for an absent agent by
  // comparing with nullptr.
  [[nodiscard]] Json agent_row(const Json& list, const std::string& id) const {
    for (const auto& row : list["agents"]) {
      if (row["id"] == id) return row;
    }
    return nullptr;
  }
};

// --- vell list ----------------------------------------------------------------

TEST_F(Commands, ListShowsRunningStaleAndStoppedAgentsWithTheirSpoolsAndAlarms) {
  ASSERT_NO_FATAL_FAILURE(start_listener("up"));
  ASSERT_NO_FATAL_FAILURE(start_listener("killed"));
  // Killed outright: its registry row stays behind, naming a process that is gone.
  listeners.pop_back();
  // The listener itself keeps running. Without the marker it counts as not waiting, which the
  // checks below expect as `waiting` false and as "busy" in the table.
  fs::remove(vellery() / "up" / ".idle-ready");
  // "idle" has no listener, so both messages stay in its spool and make up the 2 deliverable ones
  // expected below.
  ASSERT_EQ(vell({"send", "idle", "first", "--from", "up"}).status, 0);
  ASSERT_EQ(vell({"send", "idle", "second"}).status, 0);
  // The later alarm is written first, so `next_alarm` can be right only if the earliest is chosen
  // and not the first in the file.
  ASSERT_EQ(vell({"alarm", "alarmed", "+3600", "later"}).status, 0);
  ASSERT_EQ(vell({"alarm", "alarmed", "+60", "sooner"}).status, 0);

  const auto json = vell({"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.error;
  const Json list = parse_json(json.output);
  ASSERT_TRUE(list.is_object()) << json.output;
  std::vector<std::string> ids;
  for (const auto& row : list["agents"]) ids.push_back(row["id"]);
  // The rows are sorted by id. "alarmed" has nothing but a pulse file and "idle" nothing but a
  // spool, yet both are listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"alarmed", "idle", "killed", "up"}));

  const Json up = agent_row(list, "up");
  EXPECT_EQ(up["listener"], "running");
  // "killed" was taken off the vector above, so the front is "up".
  EXPECT_EQ(up["pid"], listeners.front().pid());
  EXPECT_EQ(up["state"], "listener");
  EXPECT_EQ(up["waiting"], false);
  EXPECT_TRUE(up["address"].get<std::string>().starts_with("127.0.0.1:")) << up;
  EXPECT_EQ(agent_row(list, "killed")["listener"], "stale");
  EXPECT_EQ(agent_row(list, "killed")["waiting"], nullptr);
  const Json idle = agent_row(list, "idle");
  EXPECT_EQ(idle["listener"], "stopped");
  EXPECT_EQ(idle["deliverable"], 2);
  EXPECT_EQ(idle["deferred"], 0);
  const Json alarmed = agent_row(list, "alarmed");
  EXPECT_EQ(alarmed["alarms"], 2);
  // The tolerance covers the seconds that pass between setting the alarm and this check.
  EXPECT_NEAR(alarmed["next_alarm"].get<double>(), static_cast<double>(now() + 60), 5.0);

  // The table says the same to a person.
  const auto table = vell({"status"});
  ASSERT_EQ(table.status, 0) << table.error;
  EXPECT_NE(table.output.find("stale (pid"), std::string::npos) << table.output;
  EXPECT_NE(table.output.find("listener, busy"), std::string::npos) << table.output;
  // Deliverable and deferred counts, here those of "idle".
  EXPECT_NE(table.output.find("2/0"), std::string::npos) << table.output;
  // Listing marked nothing delivered.
  EXPECT_EQ(list_pending("idle", vellery())->size(), 2u);
}

// The line of `table` that starts with `id` and a blank.
std::string table_line(const std::string& table, const std::string& id) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // The blank keeps an id from matching a longer one that starts with the same letters.
    if (line.starts_with(id + " ")) return line;
  }
  // An empty line contains none of the texts searched for, so a missing row fails the caller's
  // check.
  return "";
}

TEST_F(Commands, ListShowsWhereTheAgentsOfOtherHomesListenWhileTheHomesRelayRuns) {
  ASSERT_NO_FATAL_FAILURE(start_listener("up"));
  // This test process stands in for the relay that wrote the view.
  RelayView view{.name = "ws",
                 .pid = platform::current_pid(),
                 .online = true,
                 .elsewhere = {{"bob", {"gpu", "laptop"}}, {"up", {"gpu"}}, {"not/an id", {"gpu"}}}};
  // The view carries the pid of this process, which is alive, so the commands take the relay as
  // running.
  ASSERT_TRUE(write_relay_view(vellery(), view));

  const auto json = vell({"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.error;
  const Json list = parse_json(json.output);
  EXPECT_EQ(list["relay"], (Json{{"name", "ws"}, {"pid", view.pid}, {"online", true}})) << json.output;
  // "bob" has neither spool, alarms nor listener here; the row exists only because the view names
  // him.
  EXPECT_EQ(agent_row(list, "bob")["listener"], "stopped");
  EXPECT_EQ(agent_row(list, "bob")["elsewhere"], (Json{"gpu", "laptop"}));
  EXPECT_EQ(agent_row(list, "up")["listener"], "running");
  EXPECT_EQ(agent_row(list, "up")["elsewhere"], (Json{"gpu"}));
  // Only "bob" and "up": the view's third entry is not a valid agent id and gets no row.
  EXPECT_EQ(list["agents"].size(), 2u) << json.output;

  const auto table = vell({"list"});
  EXPECT_NE(table_line(table.output, "bob").find("elsewhere (gpu, laptop) "), std::string::npos)
      << table.output;
  // An agent may listen here and elsewhere at the same time, and the table then shows both.
  EXPECT_NE(table_line(table.output, "up")
                .find(fmt::format("running (pid {}); elsewhere (gpu) ", listeners.front().pid())),
            std::string::npos)
      << table.output;

  view.online = false;
  // An offline relay does not empty the view. The last known homes are still shown, with a note
  // that they may be out of date.
  ASSERT_TRUE(write_relay_view(vellery(), view));
  const auto offline = vell({"list"});
  EXPECT_NE(table_line(offline.output, "bob").find("elsewhere (gpu, laptop; relay offline) "),
            std::string::npos)
      << offline.output;

  // A view whose relay is gone says nothing.
  view.pid = 0;
  // No relay runs under pid 0, so the whole view is ignored: "bob" disappears, while "up" keeps
  // its row through its own listener and shows an empty list.
  ASSERT_TRUE(write_relay_view(vellery(), view));
  const Json gone = parse_json(vell({"list", "--json"}).output);
  EXPECT_EQ(gone["relay"], nullptr);
  EXPECT_EQ(agent_row(gone, "bob"), nullptr);
  EXPECT_EQ(agent_row(gone, "up")["elsewhere"], Json::array());
}

// --- vell alarms / alarm --cancel -------------------------------------------

TEST_F(Commands, AlarmsAreListedInTheOrderTheyFallDueAndCancelledByNumberTextOrAll) {
  // Set in an order that is neither ascending nor descending, so the order of the file and the
  // order of falling due cannot be confused.
  for (const char* when : {"+7200", "+60", "+3600"}) {
    ASSERT_EQ(vell({"alarm", "a", when, std::string("at ") + when}).status, 0);
  }
  const auto listed = vell({"alarms", "a", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.error;
  const Json document = parse_json(listed.output);
  std::vector<std::string> texts;
  for (const auto& alarm : document["alarms"]) texts.push_back(alarm["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"at +60", "at +3600", "at +7200"}));

  // Number 2 is the second to fall due, not the second in the file.
  const auto by_number = vell({"alarm", "--cancel", "a", "2"});
  EXPECT_EQ(by_number.status, 0) << by_number.error;
  EXPECT_NE(by_number.error.find("CANCELLED:a at "), std::string::npos) << by_number.error;
  EXPECT_NE(by_number.error.find("at +3600"), std::string::npos) << by_number.error;
  // The file keeps the order in which the alarms were set, so +7200 still stands before +60 once
  // +3600 is gone.
  auto left = load_pulse_cache(pulse_file("a")).entries;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].message, "at +7200");
  EXPECT_EQ(left[1].message, "at +60");

  const auto no_match = vell({"alarm", "--cancel", "a", "--match", "nothing like it"});
  EXPECT_EQ(no_match.status, 1);
  EXPECT_NE(no_match.error.find("nothing changed"), std::string::npos) << no_match.error;
  // A number past the end of the list is refused with status 1, like a text that matches nothing;
  // the next line checks that neither attempt touched the file.
  EXPECT_EQ(vell({"alarm", "--cancel", "a", "9"}).status, 1);
  EXPECT_EQ(load_pulse_cache(pulse_file("a")).entries, left);

  // The text need only occur somewhere in the alarm: "7200" finds "at +7200".
  EXPECT_EQ(vell({"alarm", "--cancel", "a", "--match", "7200"}).status, 0);
  EXPECT_EQ(load_pulse_cache(pulse_file("a")).entries.size(), 1u);
  EXPECT_EQ(vell({"alarm", "--cancel", "a", "--all"}).status, 0);
  // Cancelling the last alarm leaves an empty array behind, not a missing file.
  EXPECT_EQ(testing::read_text(pulse_file("a")), "[]");

  // Ambiguous or incomplete cancel requests change nothing.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"alarm", "--cancel", "a"},
                                             {"alarm", "--cancel", "a", "1", "--all"},
                                             {"alarm", "--cancel", "a", "x"},
                                             {"alarm", "a", "+5", "t", "--all"}}) {
    // Status 2 marks a command line that makes no sense: nothing chosen, two choices at once, a
    // word where a number belongs, and --all without --cancel. Status 1 above was for well-formed
    // requests that found nothing.
    EXPECT_EQ(vell(arguments).status, 2) << arguments.back();
  }
}

TEST_F(Commands, AnUnreadablePulseFileIsReportedAndNeverRewritten) {
  // A directory where the file belongs cannot be read on any platform, also not by root.
  fs::create_directories(pulse_file("dir"));
  testing::write_text(pulse_file("junk"), "not json at all");
  for (const std::string id : {"dir", "junk"}) {
    SCOPED_TRACE(id);
    const auto shown = vell({"alarms", id});
    EXPECT_EQ(shown.status, 1);
    EXPECT_NE(shown.error.find("ALARMS_FAILED:" + id), std::string::npos) << shown.error;
    // Even --all must not replace a file that could not be read, as its content would be lost.
    const auto cancelled = vell({"alarm", "--cancel", id, "--all"});
    EXPECT_EQ(cancelled.status, 1);
    EXPECT_NE(cancelled.error.find("nothing changed"), std::string::npos) << cancelled.error;
  }
  EXPECT_EQ(testing::read_text(pulse_file("junk")), "not json at all");
  EXPECT_TRUE(fs::is_directory(pulse_file("dir")));
  const Json list = parse_json(vell({"list", "--json"}).output);
  // One bad file does not make the listing fail; the error stands in the row of its agent.
  EXPECT_EQ(agent_row(list, "junk")["pulse_error"], "is not a JSON array of alarms");
  EXPECT_EQ(agent_row(list, "junk")["next_alarm"], nullptr);
}

TEST_F(Commands, ARunningListenerFiresNoCancelledAlarmAndKeepsTheOthers) {
  ASSERT_NO_FATAL_FAILURE(start_listener("a"));
  // Both alarms get the same absolute second, far enough ahead for the three commands below to
  // finish before it comes.
  const std::int64_t due = now() + 3;
  ASSERT_EQ(vell({"alarm", "a", std::to_string(due), "cancel me"}).status, 0);
  ASSERT_EQ(vell({"alarm", "a", std::to_string(due), "keep me"}).status, 0);
  // "cancel" occurs only in the first text, so the second alarm must survive.
  const auto cancelled = vell({"alarm", "--cancel", "a", "--match", "cancel"});
  ASSERT_EQ(cancelled.status, 0) << cancelled.error;
  ASSERT_TRUE(listeners.front().wait_for(ChildStream::output, "keep me", kLimit));
  // The cancelled alarm was due in the same second, so if it were still going to fire it would
  // show up within this pause.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(listeners.front().text(ChildStream::output).find("cancel me"), std::string::npos);
  // The kept alarm has left the file after firing and the cancelled one did not come back.
  EXPECT_EQ(testing::read_text(pulse_file("a")), "[]");
}

// --- vell inbox -----------------------------------------------------------------

TEST_F(Commands, InboxShowsWaitingMessagesAndMarksNothingDelivered) {
  ASSERT_EQ(vell({"send", "a", "line one\nline two", "--from", "b"}).status, 0);
  ASSERT_EQ(vell({"send", "a", "plain"}).status, 0);
  const auto table = vell({"inbox", "a"});
  ASSERT_EQ(table.status, 0) << table.error;
  // The table shows only the first line of a body and marks the cut with an ellipsis; the JSON
  // below has the whole body.
  EXPECT_NE(table.output.find("line one \u2026"), std::string::npos) << table.output;
  EXPECT_EQ(table.output.find("line two"), std::string::npos) << table.output;

  const auto json = vell({"inbox", "a", "--json"});
  ASSERT_EQ(json.status, 0) << json.error;
  const Json inbox = parse_json(json.output);
  ASSERT_EQ(inbox["messages"].size(), 2u) << json.output;
  EXPECT_EQ(inbox["messages"][0]["from"], "b");
  EXPECT_EQ(inbox["messages"][0]["body"], "line one\nline two");
  EXPECT_EQ(inbox["messages"][0]["deferred"], false);
  // A message sent without --from has an empty sender, not a missing field.
  EXPECT_EQ(inbox["messages"][1]["from"], "");
  // Nothing was taken: the listener's own drain still finds both.
  EXPECT_EQ(drain_all("a", vellery())->size(), 2u);

  // An agent nobody wrote to has an empty inbox, and gets no spool for the asking.
  const auto empty = vell({"inbox", "nobody"});
  EXPECT_EQ(empty.status, 0);
  // Reading must not create a directory, or a mistyped id would turn into a known agent.
  EXPECT_FALSE(fs::exists(vellery() / "nobody"));
}

TEST_F(Commands, ALockedSpoolIsAClearErrorAndNothingChanges) {
  ASSERT_EQ(vell({"send", "a", "before the lock"}).status, 0);
  auto opened = sqlite::open_store(vellery() / "a" / "spool.db");
  ASSERT_TRUE(opened);
  // Held in an optional so that the connection can be closed in the middle of the test.
  std::optional<sqlite::Connection> holder(std::move(*opened));
  // In WAL mode BEGIN EXCLUSIVE alone still lets others read. The exclusive locking mode shuts
  // readers out as well, which the inbox command needs in order to fail.
  ASSERT_TRUE(holder->execute("PRAGMA locking_mode=EXCLUSIVE"));
  ASSERT_TRUE(holder->execute("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(holder->execute("INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'held', 0)"));

  // Both wait out the store's lock timeout at the same time.
  auto inbox = ListenerProcess::start(testing::vell_executable(), {"inbox", "a"}, child());
  auto send = ListenerProcess::start(testing::vell_executable(), {"send", "a", "while locked"}, child());
  ASSERT_TRUE(inbox && send);
  EXPECT_EQ(inbox->wait_for_exit(kLimit), 1);
  EXPECT_EQ(send->wait_for_exit(kLimit), 1);
  EXPECT_NE(
      inbox->text(ChildStream::error).find("INBOX_FAILED:a (the spool cannot be read: database is locked"),
      std::string::npos)
      << inbox->text(ChildStream::error);
  EXPECT_NE(send->text(ChildStream::error).find("SEND_FAILED:a"), std::string::npos)
      << send->text(ChildStream::error);
  // The error goes to standard error only; no partial or empty table may pass for an answer.
  EXPECT_EQ(inbox->text(ChildStream::output), "");

  ASSERT_TRUE(holder->execute("ROLLBACK"));
  // In exclusive locking mode the end of a transaction does not release the file lock. Closing the
  // connection does, and the read below needs it gone.
  holder.reset();
  const auto left = list_pending("a", vellery());
  ASSERT_TRUE(left);
  // The held row was rolled back and the failed send left nothing behind, so only the first
  // message remains.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().body, "before the lock");
}

// --- vell send --------------------------------------------------------------------

TEST_F(Commands, SendTakesTheBodyFromStandardInputByteForByte) {
  // Larger than an argument list may be, with every byte of text the spool keeps.
  std::string body = "first line\r\n\ttabbed \"quoted\" \u00e9\u4e2d\n";
  while (body.size() < 300'000) body += "filler line of a long body\n";
  // Written to a file that serves as the child's standard input, since the body is too long for
  // the command line.
  const fs::path input = home.root() / "body.txt";
  testing::write_text(input, body);
  ChildOptions options = child();
  options.input = input;
  const auto dash = vell({"send", "a", "-", "--from", "b"}, options);
  EXPECT_EQ(dash.status, 0) << dash.error;
  // With no body on the command line at all, standard input is read just as with "-".
  const auto implicit = vell({"send", "a"}, options);
  EXPECT_EQ(implicit.status, 0) << implicit.error;
  const auto messages = list_pending("a", vellery());
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies of 300'000 bytes on a
  // failure.
  EXPECT_TRUE((*messages)[0].body == body) << "the body from standard input changed on the way";
  EXPECT_TRUE((*messages)[1].body == body);

  // Empty standard input sends nothing.
  testing::write_text(input, "");
  // An empty body counts as a wrong call, status 2, and the next line checks that no empty message
  // was spooled.
  EXPECT_EQ(vell({"send", "a", "-"}, options).status, 2);
  EXPECT_EQ(list_pending("a", vellery())->size(), 2u);
}

TEST_F(Commands, SendWarnsAboutAnUnknownRecipientAndSaysWhatHappenedAsJson) {
  // An unknown recipient is only warned about: the message is spooled and the status is 0. The
  // warning goes to standard error, so standard output stays pure JSON.
  const auto unknown = vell({"send", "tpyo", "hello", "--json"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_NE(unknown.error.find("tpyo is not a known agent"), std::string::npos) << unknown.error;
  const Json spooled = parse_json(unknown.output);
  EXPECT_EQ(spooled["outcome"], "spooled") << unknown.output;
  EXPECT_EQ(spooled["to"], "tpyo");
  EXPECT_EQ(list_pending("tpyo", vellery())->size(), 1u);
  // Known now: no second warning.
  EXPECT_EQ(vell({"send", "tpyo", "again"}).error.find("not a known agent"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(start_listener("live"));
  const auto live = vell({"send", "live", "hi", "--from", "b", "--json"});
  EXPECT_EQ(live.status, 0) << live.error;
  // The outcome tells the two cases apart: "delivered" when a running listener took the message,
  // "spooled" when it only waits on disk.
  EXPECT_EQ(parse_json(live.output)["outcome"], "delivered") << live.output;
  EXPECT_EQ(live.error, "");
  EXPECT_TRUE(
      listeners.front().wait_for(ChildStream::output, "<EVENT type=\"msg\" from=\"b\">hi</EVENT>", kLimit));
}

// --- vell alarm ----------------------------------------------------------------------

TEST_F(Commands, AlarmWarnsAboutTimesThatFireAtOnce) {
  // The warning does not stop the alarm; it is set and the status is 0. The text must say how the
  // number was read and offer the relative form.
  const auto small = vell({"alarm", "a", "3", "x"});
  EXPECT_EQ(small.status, 0);
  EXPECT_NE(small.error.find("3 is read as Unix time 3 (1970-01-01T"), std::string::npos) << small.error;
  EXPECT_NE(small.error.find("+3"), std::string::npos) << small.error;
  const auto past = vell({"alarm", "a", "2020-01-01T00:00:00Z", "y"});
  EXPECT_EQ(past.status, 0);
  EXPECT_NE(past.error.find("2020-01-01T00:00:00Z means "), std::string::npos) << past.error;
  const auto ahead = vell({"alarm", "a", "+2h", "z"});
  EXPECT_EQ(ahead.status, 0);
  // The warning sign is looked for, as the confirmation of the alarm also goes to standard error.
  EXPECT_EQ(ahead.error.find("\u26A0"), std::string::npos) << ahead.error;
  const auto entries = load_pulse_cache(pulse_file("a")).entries;
  // No listener runs for "a", so the two alarms already due stay in the file beside the later one
  // and can be counted.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].epoch, 3);
  EXPECT_EQ(entries[1].epoch, 1577836800);
  EXPECT_NEAR(static_cast<double>(entries[2].epoch), static_cast<double>(now() + 7200), 5.0);
}

// --- NO_COLOR and mistyped words -----------------------------------------------------

TEST_F(Commands, NoColorTakesTheColourCodesOutOfStatusLinesOnly) {
  // Makes the recipient known first, so that no warning joins the status line and the whole of
  // standard error can be compared below.
  ASSERT_EQ(vell({"send", "a", "makes a known"}).status, 0);
  EXPECT_EQ(vell({"send", "a", "x"}).error, "\x1b[36m\u2713 SENT:a (spooled: no listener took it)\x1b[0m\n");
  EXPECT_EQ(vell({"send", "a", "x"}, child({{"NO_COLOR", "1"}})).error,
            "\u2713 SENT:a (spooled: no listener took it)\n");
  // Set but empty counts as unset.
  EXPECT_EQ(vell({"send", "a", "x"}, child({{"NO_COLOR", ""}})).error,
            "\x1b[36m\u2713 SENT:a (spooled: no listener took it)\x1b[0m\n");
  // Only the colour codes go; the warning sign is part of the text and stays.
  EXPECT_EQ(vell({"stop", "a"}, child({{"NO_COLOR", "1"}})).error, "\u26A0 No listener is running for a\n");
}

TEST_F(Commands, AMistypedCommandOrOptionNamesTheWordAndTheNearestValidOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // Covers a wrong word at the top level, below a command, and as an option. The last case
  // resembles no command, and the newline right after 'vell' in its expected text shows that no
  // suggestion is made.
  for (const auto& c : std::vector<Case>{
           {{"pol", "a", "listen"}, "Unknown command \"pol\" for 'vell' (did you mean \"poll\"?)"},
           {{"poll", "a", "lisen"}, "Unknown command \"lisen\" for 'vell poll' (did you mean \"listen\"?)"},
           {{"poll", "a", "listen", "--intervall-ms", "5"},
            "Unknown option --intervall-ms for 'vell poll listen' (did you mean \"--interval-ms\"?)"},
           {{"inbx", "a"}, "(did you mean \"inbox\"?)"},
           {{"send", "a", "x", "--form", "b"}, "(did you mean \"--from\"?)"},
           {{"zzzzzz"}, "Unknown command \"zzzzzz\" for 'vell'\n"},
       }) {
    const auto run = vell(c.arguments);
    SCOPED_TRACE(c.arguments.front());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.error.find(c.expected), std::string::npos) << run.error;
    // The parser's general complaint would hide the word that is wrong, so it must not appear
    // beside the specific message.
    EXPECT_EQ(run.error.find("A subcommand is required"), std::string::npos) << run.error;
  }
  // Refused command lines leave no trace on disk, although several of them name the agent "a".
  EXPECT_FALSE(fs::exists(vellery() / "a"));
}

}  // namespace
}  // namespace vell
