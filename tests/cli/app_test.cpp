// The application built for the words at hand (only the commands they name
// defined in full) parses every command line exactly as the whole one does.

#include "vell/cli/app.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vell::cli {
namespace {

// Every field a parse can set, and the command chosen; nothing when the
// words do not parse.
std::optional<std::string> parse_with(const std::function<std::unique_ptr<CLI::App>(CommandLine&)>& build,
                                      const std::vector<std::string>& words) {
  CommandLine line;
  const auto app = build(line);
  try {
    app->parse(std::vector<std::string>(words.rbegin(), words.rend()));
  } catch (const CLI::ParseError&) {
    return std::nullopt;
  }
  const ListenerOptions& l = line.listen;
  return fmt::format(
      "command={} agent={} body={}/{} from={} when={}/{} text={}/{} cancel={}/{} match={}/{} json={} "
      "relay={} | listen agent={} mode={} fresh={} live={} psyche={} interval={} session={} trigger={} "
      "exit={} unverified={}",
      parsed_command(*app), line.agent_id, line.body, line.body_given, line.from_id, line.when,
      line.when_given, line.text, line.text_given, line.cancel, line.cancel_all, line.match, line.match_given,
      line.json, line.relay != nullptr && line.relay->parsed(), l.agent_id, l.mode, l.fresh_start, l.live,
      l.psyche, l.poll_interval_ms, l.session_id.value_or("-"),
      l.trigger_secs ? std::to_string(*l.trigger_secs) : "-", l.exit_on_delivery, l.accept_unverified);
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    words.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return words;
}

TEST(AppForWords, ParsesEveryCommandLineAsTheWholeApplication) {
  // Well-formed lines, lines whose values are the names of other commands
  // (the parser would enter those commands), and lines that do not parse.
  const std::vector<std::string> lines = {
      "send bob hello",
      "send bob hello --from alice --json",
      "send --from alice bob hello",
      "send bob",
      "send bob list",
      "send bob status --from stop",
      "send bob send",
      "send bob -- poll",
      "send bob hello alarm carol +5m wake",
      "poll a listen",
      "poll a listen --fresh --live --psyche --mode x --interval-ms 20 --session s --trigger 3",
      "poll a listen --exit-on-delivery --unverified-peers accept",
      "poll a listen --interval-ms 0",
      "poll a listen --trigger -1",
      "poll a",
      "alarm a +5m wake up",
      "alarm a 1767225600 send",
      "alarm --cancel a 2",
      "alarm a --cancel --all",
      "alarm a --cancel --match inbox",
      "alarms a --json",
      "inbox a",
      "inbox alarms",
      "list",
      "list --json",
      "status --json",
      "stop a",
      "stop list",
      "relay --server nats://127.0.0.1:4222 --replicas 3",
      "relay",
      "",
      "nothing",
      "--version",
      "send --version",
      "--help",
      "send bob hello --bogus",
      "list stop a",
      // Words that only resemble a command: no command is entered at them.
      "send bob LIST",
      "send bob stat",
      "send bob -- list",
      "sta --json",
      "Send bob hello",
      "send bob relay",
  };
  for (const std::string& line : lines) {
    const auto words = words_of(line);
    EXPECT_EQ(parse_with(build_app, words),
              parse_with([&words](CommandLine& values) { return build_app_for(values, words); }, words))
        << "vell " << line;
  }
}

}  // namespace
}  // namespace vell::cli
