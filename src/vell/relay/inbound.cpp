/*
 * Moves messages from the server's stream into the spools of the agents that listen here. follow()
 * makes subscriptions_ match the listening set, then receive() walks that map and has
 * receive_for() fetch one batch per agent. Accepted messages are spooled in one call and
 * acknowledged after it, so a failure in between leads to a repeat and not to a loss. A
 * subscription erased as broken is opened again by the next follow().
 */
#include "vell/relay/inbound.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/platform/socket.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/transport/delivery.hpp"
#include "common/vellery/agent_id.hpp"
#include "common/vellery/home.hpp"
#include "vell/poll/output.hpp"
#include "vell/relay/wire.hpp"

namespace vell::relay {

namespace {

constexpr int kBatch = 256;
constexpr std::int64_t kNanosPerMs = 1'000'000;
constexpr std::chrono::milliseconds kWakeTimeout{200};

std::expected<SubscriptionPtr, std::string> subscribe(ServerLink& link, const std::string& agent_id) {
  // config and options keep bare pointers into these strings, so they must live until
  // js_PullSubscribe has returned.
  const std::string subject = agent_subject(agent_id);
  const std::string durable = agent_consumer(agent_id);
  const std::string stream(kStreamName);
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.Durable = durable.c_str();
  config.FilterSubject = subject.c_str();
  config.AckPolicy = js_AckExplicit;
  config.AckWait = kAckWaitMs * kNanosPerMs;
  // A new consumer starts at the oldest message the stream still holds, so what was published
  // before it existed is delivered too.
  config.DeliverPolicy = js_DeliverAll;
  // The server hands out no more once this many messages are unacknowledged, about 78 batches of
  // 256.
  config.MaxAckPending = 20'000;
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  // An existing consumer of that name is bound below as it is.
  (void)js_AddConsumer(&info, link.jetstream(), stream.c_str(), &config, nullptr, &code);
  ConsumerInfoPtr owned(info);
  jsSubOptions options;
  jsSubOptions_Init(&options);
  // With both stream and consumer named, the subscribe binds to the server's consumer and fails
  // when there is none, so a failed js_AddConsumer shows up there.
  options.Stream = stream.c_str();
  options.Consumer = durable.c_str();
  natsSubscription* subscription = nullptr;
  const natsStatus status = js_PullSubscribe(&subscription, link.jetstream(), subject.c_str(),
                                             durable.c_str(), nullptr, &options, &code);
  if (status != NATS_OK) return std::unexpected(nats_failure("consumer for " + agent_id, status, code));
  return SubscriptionPtr(subscription);
}

// The id the publisher gave the message; the server de-duplicates by it.
std::string stream_key(natsMsg* message) {
  const char* id = nullptr;
  if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) return id;
  // Without the header the stream sequence serves as the key: sequence 42 gives "seq.42". It stays
  // the same when the server hands the message out again.
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, message) != NATS_OK) return {};
  const std::string key = fmt::format("seq.{}", meta->Sequence.Stream);
  jsMsgMetaData_Destroy(meta);
  return key;
}

// A waiting listener prints what its spool holds at its next pass; a
// connection that brings no frame starts that pass at once.
void wake_listener(const std::string& agent_id) {
  const auto text = lookup_address(agent_id, vellery_dir());
  if (!text) return;
  const auto address = parse_socket_address(*text);
  if (!address) return;
  (void)platform::connect_with_timeout(*address, kWakeTimeout);
}

}  // namespace

void Inbound::follow(ServerLink& link, const std::set<std::string>& listening_here) {
  std::erase_if(subscriptions_, [&](const auto& entry) { return !listening_here.contains(entry.first); });
  for (const auto& agent_id : listening_here) {
    if (subscriptions_.contains(agent_id)) continue;
    auto subscription = subscribe(link, agent_id);
    // A failed subscribe leaves no entry, so the next call tries that agent again.
    if (subscription) subscriptions_.emplace(agent_id, std::move(*subscription));
  }
}

std::size_t Inbound::receive(ServerLink& link) {
  std::size_t stored = 0;
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    // Once the link is down each further fetch would fail and erase its subscription, so the round
    // ends here.
    if (!link.connected()) break;
    bool broken = false;
    stored += receive_for(it->first, it->second.get(), broken);
    // A subscription that fails for another reason than an empty queue is
    // made again on the next pass.
    it = broken ? subscriptions_.erase(it) : std::next(it);
  }
  return stored;
}

std::size_t Inbound::receive_for(const std::string& agent_id, natsSubscription* subscription, bool& broken) {
  jsFetchRequest request;
  jsFetchRequest_Init(&request);
  request.Batch = kBatch;
  request.NoWait = true;
  request.Expires = 1000 * kNanosPerMs;
  MessageList list;
  const natsStatus status = natsSubscription_FetchRequest(list.get(), subscription, &request);
  if (status == NATS_TIMEOUT || status == NATS_NOT_FOUND) return 0;
  if (status != NATS_OK) {
    broken = true;
    return 0;
  }
  std::vector<RelayedMessage> messages;
  // These pointers belong to `list` and are valid only until it is destroyed at return.
  std::vector<natsMsg*> to_ack;
  for (int i = 0; i < list.size(); ++i) {
    natsMsg* message = list.at(i);
    const auto envelope =
        decode_envelope(std::string_view(natsMsg_GetData(message), natsMsg_GetDataLength(message)));
    const std::string key = stream_key(message);
    // What no listener could take is dropped from the stream for good.
    if (!envelope || envelope->to_id != agent_id || key.empty() ||
        (!envelope->from_id.empty() && !valid_agent_id(envelope->from_id))) {
      print_error_line(
          fmt::format("RELAY_DROPPED:{} (a message in the stream that is not one of ours)", agent_id));
      (void)natsMsg_Term(message, nullptr);
      continue;
    }
    messages.push_back(RelayedMessage{.key = key, .from_id = envelope->from_id, .body = envelope->body});
    to_ack.push_back(message);
  }
  if (messages.empty()) return 0;
  const auto stored = spool_relayed(agent_id, vellery_dir(), messages);
  // Unacknowledged, the batch comes again after the server's wait.
  if (!stored) return 0;
  if (*stored > 0) wake_listener(agent_id);
  for (natsMsg* message : to_ack) (void)natsMsg_Ack(message, nullptr);
  // Counts the accepted messages, not *stored, so a batch that adds nothing new to the spool still
  // counts as movement.
  return messages.size();
}

}  // namespace vell::relay
