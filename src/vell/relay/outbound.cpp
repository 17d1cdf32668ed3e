/*
 * Publishes spooled rows for agents that listen only in other homes. forward() picks the agents
 * from the presence view, and forward_spool() checks the spool's files, asks the agent's
 * SpoolWatch whether a read is worthwhile, takes a batch and publishes it row by row. Only rows
 * the server acknowledged are marked as relayed. watches_ and refused_ last from pass to pass,
 * which spares reads of empty spools and repeated error lines.
 */
#include "vell/relay/outbound.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/platform/local_identity.hpp"
#include "common/spool/spool.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"
#include "vell/poll/output.hpp"
#include "vell/relay/wire.hpp"

namespace vell::relay {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBatch = 256;

// Publishes one taken row and waits for the server's acknowledgement.
// A repeat of a row the server already holds is acknowledged as a duplicate.
bool publish_row(ServerLink& link, const std::string& home, const std::string& agent_id,
                 const SpoolMessage& row) {
  // Built from the home, the agent and the row's stored fields alone, so a second attempt at the
  // same row carries the same id.
  const std::string id = message_id(home, agent_id, row.id, row.created_at);
  const std::string payload =
      encode_envelope(Envelope{.to_id = agent_id, .from_id = row.from_id, .body = row.body, .origin = home});
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = id.c_str();
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_Publish(&ack, link.jetstream(), agent_subject(agent_id).c_str(),
                                       payload.data(), static_cast<int>(payload.size()), &options, &code);
  PubAckPtr owned(ack);
  return status == NATS_OK;
}

}  // namespace

std::size_t Outbound::forward(ServerLink& link, const std::set<std::string>& listening_here,
                              const Presence& presence) {
  std::size_t sent = 0;
  // An agent listening in several homes is still published once: the subject names the agent and
  // not the home.
  for (const auto& [agent_id, homes] : presence.remote()) {
    if (!listening_here.contains(agent_id)) sent += forward_spool(link, agent_id);
  }
  return sent;
}

bool Outbound::trusted(const std::string& agent_id, const fs::path& database) {
  // Rows can sit in the write-ahead log before they reach the database file, so the log must pass
  // the same check when it exists.
  const fs::path log = write_ahead_log_path(database);
  const bool trusted = platform::written_only_by_this_user(database) &&
                       (!platform::path_exists(log) || platform::written_only_by_this_user(log));
  if (trusted) {
    // Forgetting the refusal lets a later one be reported again.
    refused_.erase(agent_id);
  } else if (refused_.insert(agent_id).second) {
    print_error_line(fmt::format(
        "RELAY_REFUSED:{} (its spool is not this user's alone; nothing is sent from it)", agent_id));
  }
  return trusted;
}

std::size_t Outbound::forward_spool(ServerLink& link, const std::string& agent_id) {
  const fs::path vellery = vellery_dir();
  const fs::path database = spool_path(agent_path(vellery, agent_id));
  if (!platform::path_exists(database) || !trusted(agent_id, database)) return 0;
  auto& watch = watches_.try_emplace(agent_id, database).first->second;
  // Looked at before the rows are taken, so that found_empty() below records the state before the
  // read and does not cover a row that arrives in between.
  const SpoolWatch::Look look = watch.look();
  if (watch.known_empty(look, SpoolWatch::Drain::all)) return 0;
  const auto rows = take_for_relay(agent_id, vellery, kBatch);
  if (!rows) {
    watch.forget();
    return 0;
  }
  if (rows->empty()) {
    watch.found_empty(look, SpoolWatch::Drain::all);
    return 0;
  }
  watch.forget();
  // Rows that fail stay taken and go out on a later pass, under the same ids.
  std::vector<std::int64_t> held;
  for (const auto& row : *rows) {
    // Stops at the first failure: of rows 7, 8 and 9 with 8 failing, only 7 is marked and 1 is
    // returned.
    if (!publish_row(link, home_, agent_id, row)) break;
    held.push_back(row.id);
  }
  if (!held.empty()) (void)mark_relayed(agent_id, vellery, held);
  return held.size();
}

}  // namespace vell::relay
