/*
 * These commands show what the home holds and take alarms out of it, each returning the exit
 * status of the process. The readers fetch their data once, then print it either as a table or as
 * one JSON document. Alarm numbers are stored nowhere: alarms and cancel_alarms both derive them
 * from due_order, so the two must go on sharing it. A bad agent id or a bad cancel line returns
 * kUsageError before the stored data is read, while a failed read, or a cancellation that finds
 * nothing, returns 1.
 */
#include "vell/cli/read_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <numeric>

#include "common/spool/spool.hpp"
#include "common/text/quote.hpp"
#include "common/time/clock.hpp"
#include "common/time/time_text.hpp"
#include "common/vellery/agent_id.hpp"
#include "common/vellery/home.hpp"
#include "vell/cli/agent_overview.hpp"
#include "vell/cli/alarm_time.hpp"
#include "vell/cli/commands.hpp"
#include "vell/cli/table.hpp"
#include "vell/new_alarm/pulse_store.hpp"
#include "vell/poll/output.hpp"

namespace vell::cli {

namespace {

std::int64_t now() { return static_cast<std::int64_t>(now_secs()); }

// True means that the error is already printed and the caller has only to return kUsageError.
// Callers ask this before they use the id to find a file or spool.
bool refuse_invalid(const std::string& agent_id) {
  if (valid_agent_id(agent_id)) return false;
  print_error_line(fmt::format("Invalid agent id: {}", debug_quoted(agent_id)));
  return true;
}

// "in 5m 3s", "overdue by 12s".
std::string ahead_text(std::int64_t epoch, std::int64_t current) {
  // An alarm due this very second counts as ahead. Choosing the branch first keeps the span from
  // going negative: epoch 1000 at current 1012 gives a span of 12 and reads as overdue.
  if (epoch >= current) return "in " + span_text(epoch - current);
  return "overdue by " + span_text(current - epoch);
}

// Tests whether a value is present, not whether it is true: an optional bool holding false becomes
// false, and only an unset one becomes null.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// ---- vell list -------------------------------------------------------------

// "running (pid 42)", "stale (pid 42)", "stopped"; where the agent also
// listens in other homes, "elsewhere (b, c)" in place of "stopped" or after
// the rest, marked when the relay cannot reach its server now.
std::string listener_cell(const AgentOverview& agent, const std::optional<RelayOverview>& relay) {
  // A stopped agent leaves the cell empty for now, so that the homes found elsewhere can take the
  // place of "stopped" below.
  std::string cell = agent.run == ListenerRun::stopped
                         ? ""
                         : fmt::format("{} (pid {})", run_name(agent.run), agent.pid.value_or(0));
  if (agent.elsewhere.empty()) return cell.empty() ? "stopped" : cell;
  // Without a relay entry nothing is marked; the mark needs a relay that is known and not online.
  const bool offline = relay && !relay->online;
  // A running agent with pid 42 that also listens in b and c, with the relay offline, gives
  // "running (pid 42); elsewhere (b, c; relay offline)".
  return fmt::format("{}{}elsewhere ({}{})", cell, cell.empty() ? "" : "; ", fmt::join(agent.elsewhere, ", "),
                     offline ? "; relay offline" : "");
}

std::string state_cell(const AgentOverview& agent) {
  std::string cell = agent.state.value_or("-");
  // Three cases: unset adds nothing, true adds "waiting", false adds "busy". The outer test is for
  // presence, the inner one for the value.
  if (agent.waiting) cell += *agent.waiting ? ", waiting" : ", busy";
  return cell;
}

std::string spool_cell(const AgentOverview& agent) {
  // An unset count stands for a spool that could not be read, which must stay distinct from the
  // "0/0" of an empty one. The order is deliverable, then deferred.
  if (!agent.deliverable) return "unreadable";
  return fmt::format("{}/{}", *agent.deliverable, agent.deferred.value_or(0));
}

std::string alarm_cell(const AgentOverview& agent) {
  // The error is tested first because next_alarm alone could not tell an unreadable file from an
  // agent without alarms, shown as "-".
  if (!agent.pulse_error.empty()) return "unreadable";
  if (!agent.next_alarm) return "-";
  return local_iso_time(*agent.next_alarm);
}

Json agent_json(const AgentOverview& agent) {
  // Every key is written for every agent, with null where there is no value, so that a reader of
  // the JSON need not test for missing keys.
  Json row{{"id", agent.id},
           {"listener", run_name(agent.run)},
           {"pid", optional_json(agent.pid)},
           {"address", optional_json(agent.address)},
           {"state", optional_json(agent.state)},
           {"waiting", optional_json(agent.waiting)}};
  row["deliverable"] = optional_json(agent.deliverable);
  row["deferred"] = optional_json(agent.deferred);
  row["spool_error"] = agent.spool_error.empty() ? Json(nullptr) : Json(agent.spool_error);
  row["alarms"] = agent.alarms;
  row["next_alarm"] = optional_json(agent.next_alarm);
  row["next_alarm_local"] = agent.next_alarm ? Json(local_iso_time(*agent.next_alarm)) : Json(nullptr);
  row["pulse_error"] = agent.pulse_error.empty() ? Json(nullptr) : Json(agent.pulse_error);
  row["elsewhere"] = agent.elsewhere;
  return row;
}

// The table has room only for "unreadable", so the reasons go to standard error. One agent can
// produce two lines, as its spool and its pulse file fail independently.
void report_unreadable(const std::vector<AgentOverview>& agents) {
  for (const auto& agent : agents) {
    if (!agent.spool_error.empty())
      print_error_line(fmt::format("{}: the spool cannot be read: {}", agent.id, agent.spool_error));
    if (!agent.pulse_error.empty())
      print_error_line(fmt::format("{}: the pulse file {}", agent.id, agent.pulse_error));
  }
}

// ---- vell alarms / alarm --cancel ----------------------------------------

// Positions of `entries` in the order they fall due (file order among equals).
std::vector<std::size_t> due_order(const std::vector<PulseEntry>& entries) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability makes the numbering repeatable when alarms share an epoch: epochs 30, 10, 10 in the
  // file give the order 1, 2, 0, so alarm number 1 is the entry at position 1.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].epoch < entries[b].epoch; });
  return order;
}

// The result is constant and carries no information; callers discard it with the comma operator
// and return 1 in the same statement.
bool report_pulse_error(const std::string& command, const std::string& agent_id,
                        const std::filesystem::path& path, const std::string& error) {
  print_error_line(fmt::format("{}:{} (the pulse file {} {}; nothing changed)", command, agent_id,
                               display_path(path), error));
  return true;
}

std::optional<std::size_t> alarm_number(const std::string& text) {
  std::size_t number = 0;
  // Nine digits at most keep the sum below within 999999999, which fits even a 32-bit size_t, so
  // the loop cannot overflow.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  for (const char c : text) number = number * 10 + static_cast<std::size_t>(c - '0');
  // Numbering starts at 1, and cancel_alarms subtracts 1 from the result, so zero must not get
  // through.
  if (number == 0) return std::nullopt;
  return number;
}

// The usage error of a --cancel command line, or nothing when it is sound.
std::optional<std::string> cancel_usage_error(const CommandLine& line) {
  // Each flag counts as 0 or 1, so exactly one choice gives 1. A number together with --all gives
  // 2 and is refused, as is a bare --cancel with 0.
  const int choices = int{line.when_given} + int{line.cancel_all} + int{line.match_given};
  if (choices != 1) return "--cancel takes one of: an alarm number, --all, --match TEXT";
  if (line.text_given) return "--cancel takes no alarm text";
  // cancel_alarms dereferences alarm_number for the same text without testing it again, and relies
  // on this check.
  if (line.when_given && !alarm_number(line.when))
    return fmt::format("{} is not an alarm number (1, 2, ... as 'vell alarms' shows them)",
                       debug_quoted(line.when));
  return std::nullopt;
}

// ---- vell inbox --------------------------------------------------------------

std::string ttl_cell(const WaitingMessage& message, std::int64_t current) {
  if (message.ttl_seconds <= 0) return "-";
  // Expiry is counted from creation, not from now: created at 1000 with a ttl of 60, a message
  // seen at 1010 has 50 seconds left.
  return span_text(message.created_at + message.ttl_seconds - current) + " left";
}

}  // namespace

int list(bool json) {
  const auto home = gather_agents();
  if (!home) {
    print_error_line(fmt::format("LIST_FAILED (the registry cannot be read: {})", home.error()));
    return 1;
  }
  const auto& agents = home->agents;
  // Done before the choice of output, so both forms report the reasons. An unreadable spool or
  // pulse file does not change the exit status.
  report_unreadable(agents);
  if (json) {
    Json rows = Json::array();
    for (const auto& agent : agents) rows.push_back(agent_json(agent));
    Json relay = nullptr;
    if (home->relay)
      relay = Json{{"name", home->relay->name}, {"pid", home->relay->pid}, {"online", home->relay->online}};
    print_output(render_json(Json{{"home", display_path(home_dir())}, {"relay", relay}, {"agents", rows}}));
    return 0;
  }
  // Comes after the JSON branch, so that an empty home still yields a document with an empty array
  // there.
  if (agents.empty()) {
    print_output(fmt::format("No agents in {}\n", display_path(home_dir())));
    return 0;
  }
  // The first row holds the headings; the cells of each row below must follow the same order.
  std::vector<std::vector<std::string>> rows{
      {"AGENT", "LISTENER", "STATE", "ADDRESS", "SPOOL", "NEXT ALARM"}};
  for (const auto& agent : agents) {
    rows.push_back({agent.id, listener_cell(agent, home->relay), state_cell(agent),
                    agent.address.value_or("-"), spool_cell(agent), alarm_cell(agent)});
  }
  print_output(render_table(rows));
  return 0;
}

int alarms(const std::string& agent_id, bool json) {
  if (refuse_invalid(agent_id)) return kUsageError;
  const auto path = pulse_file_path(agent_id);
  const auto entries = read_pulse_entries(path);
  if (!entries) return report_pulse_error("ALARMS_FAILED", agent_id, path, entries.error()), 1;
  const std::int64_t current = now();
  const auto order = due_order(*entries);
  if (json) {
    Json list = Json::array();
    for (std::size_t n = 0; n < order.size(); ++n) {
      // n counts by due time, order[n] is the position in the file. The number shown is n + 1,
      // which is what --cancel accepts.
      const PulseEntry& entry = (*entries)[order[n]];
      // in_seconds is negative for an overdue alarm, unlike the table, which puts that into words.
      // The text is given whole here, where the table passes it through first_line.
      list.push_back(Json{{"number", n + 1},
                          {"epoch", entry.epoch},
                          {"local", local_iso_time(entry.epoch)},
                          {"in_seconds", entry.epoch - current},
                          {"text", entry.message}});
    }
    print_output(render_json(Json{{"agent", agent_id}, {"alarms", list}}));
    return 0;
  }
  if (order.empty()) {
    print_output(fmt::format("No alarms for {}\n", agent_id));
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"#", "TARGET", "WHEN", "TEXT"}};
  for (std::size_t n = 0; n < order.size(); ++n) {
    const PulseEntry& entry = (*entries)[order[n]];
    rows.push_back({std::to_string(n + 1), local_iso_time(entry.epoch), ahead_text(entry.epoch, current),
                    first_line(entry.message)});
  }
  print_output(render_table(rows));
  return 0;
}

int cancel_alarms(const CommandLine& line) {
  if (refuse_invalid(line.agent_id)) return kUsageError;
  if (const auto usage = cancel_usage_error(line)) {
    print_error_line(fmt::format("Invalid cancel: {}", *usage));
    return kUsageError;
  }
  const auto path = pulse_file_path(line.agent_id);
  std::size_t count = 0;  // alarms in the file at the moment of the choice
  // The choice is made on the entries handed to this callback, not on an earlier listing. If alarm
  // 1 has gone since the user looked, number 2 now means what was listed as 3. The result holds
  // positions in the file, not alarm numbers.
  const auto removed = remove_alarms(path, [&](const std::vector<PulseEntry>& entries) {
    count = entries.size();
    std::vector<std::size_t> chosen;
    const auto order = due_order(entries);
    if (line.cancel_all) return order;
    if (line.match_given) {
      for (const std::size_t at : order) {
        // A plain substring search that heeds case; several alarms may match, and all of them are
        // chosen.
        if (entries[at].message.find(line.match) != std::string::npos) chosen.push_back(at);
      }
      return chosen;
    }
    // Neither --all nor --match was given, so the usage check has ensured a valid number here.
    const std::size_t number = *alarm_number(line.when);
    // A number past the end chooses nothing; the empty result is then reported below, together
    // with the count.
    if (number <= order.size()) chosen.push_back(order[number - 1]);
    return chosen;
  });
  if (!removed) return report_pulse_error("CANCEL_FAILED", line.agent_id, path, removed.error()), 1;
  // An empty result is a failure whichever way the alarms were chosen, so a script can tell by the
  // status that nothing was cancelled.
  if (removed->empty()) {
    const std::string what = line.cancel_all ? std::string("no alarms")
                             : line.match_given
                                 ? fmt::format("no alarm containing {}", debug_quoted(line.match))
                                 : fmt::format("no alarm number {} ({} pending)", line.when, count);
    print_error_line(fmt::format("CANCEL_FAILED:{} ({}; nothing changed)", line.agent_id, what));
    return 1;
  }
  for (const auto& entry : *removed) {
    print_info_line(kCheckMark, fmt::format("CANCELLED:{} at {}: {}", line.agent_id,
                                            local_iso_time(entry.epoch), first_line(entry.message)));
  }
  return 0;
}

int inbox(const std::string& agent_id, bool json) {
  if (refuse_invalid(agent_id)) return kUsageError;
  const auto messages = list_waiting(agent_id, vellery_dir());
  if (!messages) {
    print_error_line(fmt::format("INBOX_FAILED:{} (the spool cannot be read: {}; nothing changed)", agent_id,
                                 messages.error().display()));
    return 1;
  }
  const std::int64_t current = now();
  if (json) {
    Json list = Json::array();
    for (const auto& message : *messages) {
      // ttl_seconds is the message's own lifetime as stored, while the TTL column of the table
      // shows what is left of it.
      list.push_back(Json{{"id", message.id},
                          {"from", message.from_id},
                          {"created_at", message.created_at},
                          {"created_local", local_iso_time(message.created_at)},
                          {"age_seconds", current - message.created_at},
                          {"deferred", message.deferred},
                          {"ttl_seconds", message.ttl_seconds},
                          {"body", message.body}});
    }
    print_output(render_json(Json{{"agent", agent_id}, {"messages", list}}));
    return 0;
  }
  if (messages->empty()) {
    print_output(fmt::format("No messages wait for {}\n", agent_id));
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"ID", "FROM", "AGE", "DEFERRED", "TTL", "BODY"}};
  for (const auto& message : *messages) {
    rows.push_back({std::to_string(message.id), message.from_id.empty() ? "-" : message.from_id,
                    span_text(current - message.created_at), message.deferred ? "yes" : "no",
                    ttl_cell(message, current), first_line(message.body)});
  }
  print_output(render_table(rows));
  return 0;
}

}  // namespace vell::cli
