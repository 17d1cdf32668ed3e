#include "vell/cli/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/registry/registry.hpp"
#include "common/text/quote.hpp"
#include "common/text/utf8.hpp"
#include "common/time/clock.hpp"
#include "common/time/time_text.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/agent_id.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "common/vellery/listener_record.hpp"
#include "vell/cli/alarm_time.hpp"
#include "vell/cli/table.hpp"
#include "vell/new_alarm/pulse_store.hpp"
#include "vell/poll/output.hpp"

namespace vell::cli {

namespace fs = std::filesystem;

namespace {

bool refuse_invalid(const std::string& agent_id) {
  if (valid_agent_id(agent_id)) return false;
  print_error_line(fmt::format("Invalid agent id: {}", debug_quoted(agent_id)));
  return true;
}

// A recipient that has neither a directory nor a registry row has never run
// nor been written to: most likely a mistyped id, which would otherwise
// start a new spool without a word.
void warn_if_unknown(const std::string& to_id, const fs::path& vellery) {
  if (platform::path_exists(agent_path(vellery, to_id)) || lookup_address(to_id, vellery)) return;
  print_error_line(
      fmt::format("{} is not a known agent (no directory, no listener): the message waits in a new "
                  "spool until a listener of {} starts",
                  to_id, to_id));
}

void print_send_json(const std::string& to_id, const std::string& from_id, std::string_view outcome,
                     const std::string& error) {
  Json document{{"to", to_id}, {"from", from_id}, {"outcome", outcome}};
  document["error"] = error.empty() ? Json(nullptr) : Json(error);
  print_output(render_json(document));
}

}  // namespace

int listen(const ListenerOptions& options) {
  if (refuse_invalid(options.agent_id)) return kUsageError;
  run_listener_with(options, ListenerSettings{});
  return 0;
}

int send(const std::string& to_id, const std::string& body, const std::string& from_id, bool json) {
  if (refuse_invalid(to_id) || (!from_id.empty() && refuse_invalid(from_id))) return kUsageError;
  // Such a body could be neither printed nor drained: refused before
  // anything reaches the listener or the spool.
  if (!valid_utf8(body)) {
    print_error_line(fmt::format("Invalid message body: not UTF-8 text (nothing was sent to {})", to_id));
    return kUsageError;
  }
  // Resolved (and the home checked) once for the check and the delivery.
  const fs::path vellery = vellery_dir();
  warn_if_unknown(to_id, vellery);
  std::string spool_error;
  switch (deliver_message_with_outcome(to_id, from_id, body, vellery, &spool_error)) {
    case DeliveryOutcome::delivered_live:
      if (json) return print_send_json(to_id, from_id, "delivered", ""), 0;
      print_info_line(kCheckMark, fmt::format("SENT:{} (delivered to its listener)", to_id));
      return 0;
    case DeliveryOutcome::spooled:
      if (json) return print_send_json(to_id, from_id, "spooled", ""), 0;
      print_info_line(kCheckMark, fmt::format("SENT:{} (spooled: no listener took it)", to_id));
      return 0;
    case DeliveryOutcome::dropped:
    case DeliveryOutcome::failed: break;
  }
  if (json) print_send_json(to_id, from_id, "failed", spool_error);
  print_error_line(fmt::format("SEND_FAILED:{} (neither delivered nor spooled: {})", to_id, spool_error));
  return 1;
}

int alarm(const std::string& agent_id, const std::string& target, const std::string& text) {
  if (refuse_invalid(agent_id)) return kUsageError;
  const auto current = static_cast<std::int64_t>(now_secs());
  const auto epoch = parse_alarm_target(target, current);
  if (!epoch) {
    print_error_line(fmt::format(
        "Invalid alarm time: {} (expected epoch seconds, +90s, +5m, +2h or an ISO-8601 time such as "
        "2026-01-01T09:30)",
        debug_quoted(target)));
    return kUsageError;
  }
  if (const auto warning = alarm_time_warning(target, *epoch, current)) print_error_line(*warning);
  // add_alarm reports nothing; count the alarm in the file to know it is there.
  const PulseEntry alarm{*epoch, text};
  const auto copies = [&] {
    const auto entries = load_pulse_cache(pulse_file_path(agent_id)).entries;
    return std::count(entries.begin(), entries.end(), alarm);
  };
  const auto before = copies();
  const auto added = add_alarm_within(agent_id, *epoch, text, kAlarmLockLimit);
  if (!added) {
    print_error_line(fmt::format("ALARM_FAILED:{} ({})", agent_id, added.error()));
    return 1;
  }
  if (added->set_aside) {
    print_info_line(
        kWarningSign,
        fmt::format("ALARM_WARNING:{} (the pulse file could not be read; its old text is kept in {})",
                    agent_id, path_to_utf8(*added->set_aside)));
  }
  if (copies() <= before) {
    print_error_line(fmt::format("ALARM_FAILED:{} (the pulse file could not be written)", agent_id));
    return 1;
  }
  print_info_line(kCheckMark, fmt::format("ALARM:{} at {}", agent_id, local_iso_time(*epoch)));
  return 0;
}

namespace {

// A listener runs while a process it recorded is alive: the one its record
// names (it writes the record before it registers, and prints the queued
// messages in between), or the one its registry row names. A row whose
// process is gone is what a killed listener leaves behind.
bool listener_running(std::string_view agent_id, const std::filesystem::path& directory) {
  if (const auto pid = read_listener_pid(directory); pid && platform::process_alive(*pid)) return true;
  const auto pid = lookup_pid(agent_id, vellery_dir());
  return pid && platform::process_alive(*pid);
}

}  // namespace

int stop(const std::string& agent_id) {
  if (refuse_invalid(agent_id)) return kUsageError;
  const auto directory = agent_dir(agent_id);
  // A marker left for a listener that is not running would stop the next
  // one at its first pass.
  if (!listener_running(agent_id, directory)) {
    print_error_line(fmt::format("No listener is running for {}", agent_id));
    return 1;
  }
  if (auto written = platform::write_file(stop_marker_path(directory), ""); !written) {
    print_error_line(fmt::format("Failed to request stop for {}: {}", agent_id, written.error()));
    return 1;
  }
  print_info_line(kCheckMark, fmt::format("STOP_REQUESTED:{}", agent_id));
  return 0;
}

}  // namespace vell::cli
