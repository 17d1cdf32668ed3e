/*
 * Opens the relay's connection to the NATS server and prepares the JetStream stream and the
 * presence bucket on it. open() makes one plain attempt to connect and, if that fails, leaves the
 * library retrying in the background, so a link can exist before any server answers. The library's
 * handlers only report the change and count connections; the setup calls are made in ready(), on
 * the caller's thread. ready() compares that count with the one at which it last succeeded, and
 * makes the stream before the bucket. jetstream() and presence() hand out pointers the link owns,
 * and presence() gives null until ready() has succeeded once.
 */
#include "vell/relay/server_link.hpp"

#include <fmt/format.h>

#include <vector>

#include "vell/poll/output.hpp"
#include "vell/relay/wire.hpp"

namespace vell::relay {

namespace {

// The stream and bucket settings below take durations in nanoseconds, while the relay's constants
// are in milliseconds.
constexpr std::int64_t kNanosPerMs = 1'000'000;
// A JetStream stream of that name exists already (made by another relay
// with other settings, or by an operator with more replicas): use it.
constexpr int kStreamNameInUse = 10058;

std::expected<void, std::string> check(natsStatus status, const std::string& what) {
  if (status == NATS_OK) return {};
  return std::unexpected(nats_failure(what, status));
}

// Gives the library `closure` as a raw pointer for its handlers, so the object behind it must stay
// at the same address for as long as the connection can call them.
std::expected<NatsOptionsPtr, std::string> client_options(const RelayOptions& options, void* closure,
                                                          natsConnectionHandler disconnected,
                                                          natsConnectionHandler connected) {
  natsOptions* raw = nullptr;
  if (auto made = check(natsOptions_Create(&raw), "client options"); !made)
    return std::unexpected(made.error());
  // Owned from here on, so the early returns below free the options.
  NatsOptionsPtr client(raw);
  std::vector<const char*> urls;
  for (const auto& url : options.servers) urls.push_back(url.c_str());
  auto set = [&](natsStatus status, const char* what) { return check(status, what); };
  // The braces run every setter, in this order, before the loop looks at the first result. The
  // loop then returns the first failure in the list, with the name of the option it belongs to. A
  // maximum of -1 reconnects means no limit; the waits are in milliseconds.
  for (auto done : {
           set(natsOptions_SetServers(client.get(), urls.data(), static_cast<int>(urls.size())), "--server"),
           set(natsOptions_SetName(client.get(), ("vell relay " + options.name).c_str()), "client name"),
           set(natsOptions_SetMaxReconnect(client.get(), -1), "reconnect"),
           set(natsOptions_SetReconnectWait(client.get(), 500), "reconnect wait"),
           set(natsOptions_SetTimeout(client.get(), 2000), "connect timeout"),
           set(natsOptions_SetDisconnectedCB(client.get(), disconnected, closure), "disconnect handler"),
           set(natsOptions_SetReconnectedCB(client.get(), connected, closure), "reconnect handler"),
           set(natsOptions_SetRetryOnFailedConnect(client.get(), true, connected, closure), "connect retry"),
       }) {
    if (!done) return std::unexpected(done.error());
  }
  if (options.token) {
    if (auto done = set(natsOptions_SetToken(client.get(), options.token->c_str()), "--token"); !done)
      return std::unexpected(done.error());
  }
  if (options.creds) {
    if (auto done =
            set(natsOptions_SetUserCredentialsFromFiles(client.get(), options.creds->c_str(), nullptr),
                "--creds");
        !done)
      return std::unexpected(done.error());
  }
  if (options.tls_ca) {
    if (auto done = set(natsOptions_SetSecure(client.get(), true), "TLS"); !done)
      return std::unexpected(done.error());
    if (auto done =
            set(natsOptions_LoadCATrustedCertificates(client.get(), options.tls_ca->c_str()), "--tls-ca");
        !done)
      return std::unexpected(done.error());
  }
  return client;
}

}  // namespace

// The link is made before the options because its address goes into them as the handlers' closure;
// it lives on the heap so that returning it does not move it.
std::expected<std::unique_ptr<ServerLink>, std::string> ServerLink::open(const RelayOptions& options) {
  std::unique_ptr<ServerLink> link(new ServerLink());
  link->replicas_ = options.replicas;
  auto client = client_options(options, link.get(), &ServerLink::on_disconnected, &ServerLink::on_connected);
  if (!client) return std::unexpected(client.error());
  // One attempt first without the library's retries, so that the reason of
  // a failure (refused, authentication) can be said; then the library keeps
  // trying in the background.
  natsConnection* connection = nullptr;
  (void)natsOptions_SetRetryOnFailedConnect(client->get(), false, nullptr, nullptr);
  // Blocks until the server answers or the connect timeout of 2000 ms ends the attempt.
  natsStatus status = natsConnection_Connect(&connection, client->get());
  if (status != NATS_OK) {
    const std::string reason = nats_failure("cannot connect", status);
    // The handler is set again here because the call before the first attempt cleared it. Without
    // it a late first connection would be neither announced nor counted.
    if (auto set = check(
            natsOptions_SetRetryOnFailedConnect(client->get(), true, &ServerLink::on_connected, link.get()),
            "connect retry");
        !set)
      return std::unexpected(set.error());
    status = natsConnection_Connect(&connection, client->get());
    // NATS_NOT_YET_CONNECTED still yields a connection object, one the library goes on working at,
    // so it counts as success.
    if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED)
      return std::unexpected(nats_failure("connect", status));
    // When the second attempt gets through at once there is nothing to report, and the first
    // reason is dropped.
    if (status == NATS_NOT_YET_CONNECTED)
      print_error_line(fmt::format("RELAY_OFFLINE ({}; messages wait in the spool, retrying)", reason));
  }
  // Handed to the link before the JetStream step, so that a failure there closes the connection
  // through the destructor.
  link->connection_.reset(connection);
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = 3000;
  jsCtx* jetstream = nullptr;
  if (auto made = check(natsConnection_JetStream(&jetstream, connection, &js_options), "JetStream"); !made)
    return std::unexpected(made.error());
  link->jetstream_.reset(jetstream);
  return link;
}

// The bucket and the JetStream context were made from the connection, so they go first. The
// connection is closed here, and its handle is released afterwards with the members.
ServerLink::~ServerLink() {
  presence_.reset();
  jetstream_.reset();
  if (connection_) natsConnection_Close(connection_.get());
}

void ServerLink::on_disconnected(natsConnection*, void*) {
  print_error_line("RELAY_OFFLINE (lost the server; messages wait in the spool, reconnecting)");
}

// Called for a reconnection and for a first connection that came late. It runs on the library's
// thread, so it touches only the atomic counter and leaves the rest of the link alone.
void ServerLink::on_connected(natsConnection* connection, void* closure) {
  char url[256] = "";
  (void)natsConnection_GetConnectedUrl(connection, url, sizeof url);
  print_info_line(kCheckMark, fmt::format("RELAY_ONLINE ({})", url));
  static_cast<ServerLink*>(closure)->connections_.fetch_add(1);
}

bool ServerLink::connected() const {
  return connection_ && natsConnection_Status(connection_.get()) == NATS_CONN_STATUS_CONNECTED;
}

bool ServerLink::ready() {
  if (!connected()) return false;
  // A connection made by the first natsConnection_Connect calls no handler.
  const unsigned count = std::max(connections_.load(), 1u);
  if (presence_ && prepared_for_ == count) return true;
  // The bucket is tried only once the stream is there; `done` carries the first error of the two.
  auto done = make_stream();
  if (done) done = make_bucket();
  if (!done) {
    // The caller may ask again and again, so a failure with the same text as the last is not
    // printed twice. Success clears the text, and the same failure is then reported anew.
    if (done.error() != last_failure_) print_error_line(fmt::format("RELAY_SETUP_FAILED ({})", done.error()));
    last_failure_ = done.error();
    return false;
  }
  last_failure_.clear();
  prepared_for_ = count;
  return true;
}

// The config holds only pointers to `name`, `subjects` and `subject_list`, so these locals must
// outlive the js_AddStream call. The subject filter comes out as "vell.msg.>", which takes in
// every agent's subject.
std::expected<void, std::string> ServerLink::make_stream() {
  const std::string name(kStreamName);
  const std::string subjects = std::string(kSubjectPrefix) + ">";
  const char* subject_list[] = {subjects.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name.c_str();
  config.Subjects = subject_list;
  config.SubjectsLen = 1;
  // A message leaves the stream once the relay of its recipient has it.
  config.Retention = js_WorkQueuePolicy;
  config.Storage = js_FileStorage;
  config.Replicas = replicas_;
  // 3'600'000 ms times 1'000'000 is 3'600'000'000'000 ns, one hour; it needs 64 bits.
  config.Duplicates = kDuplicateWindowMs * kNanosPerMs;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_AddStream(&info, jetstream_.get(), &config, nullptr, &code);
  StreamInfoPtr owned(info);
  if (status == NATS_OK || static_cast<int>(code) == kStreamNameInUse) return {};
  return std::unexpected(nats_failure("stream " + name, status, code));
}

std::expected<void, std::string> ServerLink::make_bucket() {
  kvConfig config;
  kvConfig_Init(&config);
  const std::string bucket(kPresenceBucket);
  config.Bucket = bucket.c_str();
  config.History = 1;
  // 20'000 ms become 20'000'000'000 ns. With a heartbeat every 5'000 ms, a key outlives a few
  // missed renewals before it expires.
  config.TTL = kPresenceTtlMs * kNanosPerMs;
  config.Replicas = replicas_;
  config.StorageType = js_FileStorage;
  kvStore* store = nullptr;
  // Any failure here leads to the lookup below, so the error returned is the lookup's, not this
  // one's.
  natsStatus status = js_CreateKeyValue(&store, jetstream_.get(), &config);
  // One made before with other settings is used as it is.
  if (status != NATS_OK) status = js_KeyValue(&store, jetstream_.get(), bucket.c_str());
  if (status != NATS_OK) return std::unexpected(nats_failure("presence bucket", status));
  // Releases the handle of an earlier setup, so a pointer taken from presence() before ready()
  // must not be kept across it.
  presence_.reset(store);
  return {};
}

}  // namespace vell::relay
