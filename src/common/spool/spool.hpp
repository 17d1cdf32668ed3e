#pragma once
// The message spool of one agent: <vellery>/<agent id>/spool.db. Every
// free function opens its own connection and closes it before returning;
// the listener holds one open instead (SpoolConnection).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool/store_error.hpp"

namespace vell::sqlite {
class Connection;
}

namespace vell {

// One pending row as listed by list_pending.
struct SpoolMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const SpoolMessage&) const = default;
};

// One pending row with everything a person reading the spool asks about.
struct WaitingMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t ttl_seconds = 0;  // 0 or less: never expires
  bool deferred = false;
  bool operator==(const WaitingMessage&) const = default;
};

// One message taken by drain_all_with_times.
struct DrainedMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const DrainedMessage&) const = default;
};

[[nodiscard]] std::expected<void, StoreError> spool_message(std::string_view agent_id,
                                                            std::string_view from_id, std::string_view body,
                                                            const std::filesystem::path& vellery);
[[nodiscard]] std::expected<std::int64_t, StoreError> count_deliverable(std::string_view agent_id,
                                                                        const std::filesystem::path& vellery);
// How much one drain takes: rows in id order until their texts reach
// `max_bytes` (always at least one row), none with an id above `up_to_id`.
// The listener drains in such batches, so that what waits in the spool
// never has to fit in memory at once.
struct DrainLimit {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::int64_t up_to_id = std::numeric_limits<std::int64_t>::max();
  // Only rows above it. A row's delivered mark lies behind its body, so a
  // drain that had to look at every row taken before would read every one
  // of their bodies again: a caller draining batch after batch passes the
  // last id the batch before took, which the drain writes to `last_taken`
  // (left alone when it took nothing).
  std::int64_t after_id = 0;
  std::int64_t* last_taken = nullptr;
  // Whether expired rows go first. Finding them reads every row to its end
  // (the times lie behind the body), so the batches after the first of one
  // delivery leave it to the next delivery.
  bool purge = true;
  // When given, the drain marks nothing: it appends the ids of the rows it
  // took, in order, and the caller marks them with mark_delivered once
  // their lines are out. A listener killed in between then prints them
  // again rather than never.
  std::vector<std::int64_t>* unmarked = nullptr;
};
// The listener's batch: a batch ends after the row that reaches it.
inline constexpr std::size_t kDrainBatchBytes = std::size_t{64} << 10;

[[nodiscard]] std::expected<std::vector<std::string>, StoreError> drain_deliverable(
    std::string_view agent_id, const std::filesystem::path& vellery, const DrainLimit& limit = {});
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> drain_all(
    std::string_view agent_id, const std::filesystem::path& vellery, const DrainLimit& limit = {});
[[nodiscard]] std::expected<std::vector<DrainedMessage>, StoreError> drain_all_with_times(
    std::string_view agent_id, const std::filesystem::path& vellery, const DrainLimit& limit = {});

// Marks the given rows delivered, in one write transaction.
[[nodiscard]] std::expected<void, StoreError> mark_delivered(std::string_view agent_id,
                                                             const std::filesystem::path& vellery,
                                                             std::span<const std::int64_t> ids);

// What drain_all would take now, counted one row at a time: how many rows,
// their distinct non-empty senders in byte order, and the last row's id.
struct PendingSummary {
  std::size_t count = 0;
  std::vector<std::string> senders;
  std::int64_t last_id = 0;
};
[[nodiscard]] std::expected<PendingSummary, StoreError> summarize_pending(
    std::string_view agent_id, const std::filesystem::path& vellery);
[[nodiscard]] std::expected<std::vector<SpoolMessage>, StoreError> list_pending(
    std::string_view agent_id, const std::filesystem::path& vellery);

// ---- The relay's side of the spool
// A relay forwards the messages of agents that listen in another home. It
// takes rows out of the pending set first (delivered = 2: taken, not yet
// held by the server), so that a listener starting meanwhile never prints
// them too, and marks them delivered once the server holds them. Messages
// that arrive through the relay are stored with their stream key in the
// table relayed_in, which makes a redelivered one a no-op and keeps the
// relay from ever sending them on again. Without a relay none of this runs
// and the file stays as it was.

// One message that arrived through the relay, with the key the stream gave it.
struct RelayedMessage {
  std::string key;
  std::string from_id;
  std::string body;
  bool operator==(const RelayedMessage&) const = default;
};

// Up to `limit` rows for the relay to send, oldest first: pending rows that
// did not arrive through a relay, and rows taken before but never marked
// (a relay that stopped in between). All of them are taken in one write
// transaction.
[[nodiscard]] std::expected<std::vector<SpoolMessage>, StoreError> take_for_relay(
    std::string_view agent_id, const std::filesystem::path& vellery, std::size_t limit);
// Marks taken rows delivered, in one write transaction.
[[nodiscard]] std::expected<void, StoreError> mark_relayed(std::string_view agent_id,
                                                           const std::filesystem::path& vellery,
                                                           const std::vector<std::int64_t>& ids);
// Stores the messages whose key was never stored before, in one write
// transaction; returns how many were new.
[[nodiscard]] std::expected<std::size_t, StoreError> spool_relayed(
    std::string_view agent_id, const std::filesystem::path& vellery,
    const std::vector<RelayedMessage>& messages);

// The pending messages as they stand, for readers that change nothing: no
// purge, nothing marked, and no directory or file created for an agent that
// has no spool (it has no messages). Rows already expired, which the next
// drain deletes, and rows that the drains skip are left out.
[[nodiscard]] std::expected<std::vector<WaitingMessage>, StoreError> list_waiting(
    std::string_view agent_id, const std::filesystem::path& vellery);

// One agent's spool connection, held open from one operation to the next.
// Opening a spool costs far more than storing a message in it: the log and
// its index are read back, and the first commit of every connection syncs
// the directory as well. Each use looks again, as an open would, at the
// agent's directory and at the file at the spool's path: when that file is
// no longer the one held (moved aside, deleted, replaced) or is no regular
// file, the connection is dropped and opened afresh, with the refusals of
// a fresh open. An open that fails is tried again at the next use, and an
// operation that fails drops the connection, so that the next one starts
// from a fresh open as it always did.
class SpoolConnection {
 public:
  explicit SpoolConnection(std::string agent_id);
  SpoolConnection(SpoolConnection&&) noexcept;
  SpoolConnection& operator=(SpoolConnection&&) noexcept;
  ~SpoolConnection();

  [[nodiscard]] const std::string& agent_id() const { return agent_id_; }
  // The open connection on the spool under `vellery`; stays valid until the
  // next use or close. Not for batches: SpoolBatch::begin takes this object.
  [[nodiscard]] std::expected<sqlite::Connection*, StoreError> use(const std::filesystem::path& vellery);
  void close();
  // Before a wait, when nothing waits for the spool: the log is
  // checkpointed if the commits since the last rest left it long (they
  // leave that to here), and where an open file keeps others from renaming
  // or deleting it, the connection is closed, so that the spool's files are
  // free while nothing is done with them.
  void rest();
  // True while a connection is held (between a use and a close or rest).
  [[nodiscard]] bool is_open() const { return held_ != nullptr; }
  // Makes the spool's unsynced commits durable (sqlite::Connection::sync_log)
  // through the connection held, which is the one that wrote them even when
  // the spool's path has since come to name another file; with none held,
  // through a fresh one, since a sync of the file takes along whatever any
  // handle wrote to it. A sync that fails drops the connection.
  [[nodiscard]] std::expected<void, StoreError> sync_log(const std::filesystem::path& vellery);

 private:
  struct Held;
  std::string agent_id_;
  std::unique_ptr<Held> held_;
};

[[nodiscard]] std::expected<void, StoreError> spool_message(SpoolConnection& spool, std::string_view from_id,
                                                            std::string_view body,
                                                            const std::filesystem::path& vellery);
[[nodiscard]] std::expected<std::int64_t, StoreError> count_deliverable(SpoolConnection& spool,
                                                                        const std::filesystem::path& vellery);
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> drain_deliverable(
    SpoolConnection& spool, const std::filesystem::path& vellery, const DrainLimit& limit = {});
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> drain_all(
    SpoolConnection& spool, const std::filesystem::path& vellery, const DrainLimit& limit = {});
[[nodiscard]] std::expected<std::vector<DrainedMessage>, StoreError> drain_all_with_times(
    SpoolConnection& spool, const std::filesystem::path& vellery, const DrainLimit& limit = {});
[[nodiscard]] std::expected<void, StoreError> mark_delivered(SpoolConnection& spool,
                                                             const std::filesystem::path& vellery,
                                                             std::span<const std::int64_t> ids);
[[nodiscard]] std::expected<PendingSummary, StoreError> summarize_pending(
    SpoolConnection& spool, const std::filesystem::path& vellery);

// When a batch's rows are on disk: synced by its commit, or left in the
// log unsynced until the caller's SpoolConnection::sync_log. An unsynced
// commit survives the process being killed (it is in the system's cache
// once the commit returns) but not a power loss before that sync, so its
// caller must sync before anything else relies on the rows being stored.
enum class BatchCommit { synced, unsynced };

// Many messages stored by one connection in one write transaction: either
// all of them reach the spool or none does. The listener stores a batch of
// fired alarms this way instead of paying a commit for each.
class SpoolBatch {
 public:
  [[nodiscard]] static std::expected<SpoolBatch, StoreError> begin(std::string_view agent_id,
                                                                   const std::filesystem::path& vellery);
  // On the held connection, which must outlive the batch; one that does not
  // commit drops the connection.
  [[nodiscard]] static std::expected<SpoolBatch, StoreError> begin(
      SpoolConnection& spool, const std::filesystem::path& vellery,
      BatchCommit commit_level = BatchCommit::synced);
  SpoolBatch(SpoolBatch&&) noexcept;
  SpoolBatch& operator=(SpoolBatch&&) noexcept;
  ~SpoolBatch();  // rolls back what was not committed

  // The highest row id when the batch began (0 for an empty spool): every
  // row stored from then on has a greater one.
  [[nodiscard]] std::int64_t last_id() const;
  [[nodiscard]] std::expected<void, StoreError> insert(std::string_view from_id, std::string_view body);
  // Keeps `text` as the spool's one firing intent, in place of any kept
  // before, so that it commits (or not) with the batch's rows: whoever
  // finds it knows that they are stored. Readers of messages never see it.
  [[nodiscard]] std::expected<void, StoreError> keep_intent(std::string_view text);
  [[nodiscard]] std::expected<void, StoreError> commit();

 private:
  struct Open;
  explicit SpoolBatch(std::unique_ptr<Open> open);
  static std::expected<void, StoreError> start(Open& open);
  std::unique_ptr<Open> open_;
};

// The firing intent that a batch kept (SpoolBatch::keep_intent) and that
// was not cleared since; nothing when there is none.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> kept_intent(
    SpoolConnection& spool, const std::filesystem::path& vellery);
// Removes the kept intent. The commit is not synced: an intent whose
// removal a power loss undoes must be harmless to whoever finds it.
[[nodiscard]] std::expected<void, StoreError> clear_kept_intent(SpoolConnection& spool,
                                                                const std::filesystem::path& vellery);

// For each of `bodies`, whether a row from `from_id` with an id above
// `after_id` holds it; a body given twice needs two such rows. Delivered
// rows count: they were stored.
[[nodiscard]] std::expected<std::vector<bool>, StoreError> stored_after(std::string_view agent_id,
                                                                        std::string_view from_id,
                                                                        std::int64_t after_id,
                                                                        std::span<const std::string> bodies,
                                                                        const std::filesystem::path& vellery);
[[nodiscard]] std::expected<std::vector<bool>, StoreError> stored_after(SpoolConnection& spool,
                                                                        std::string_view from_id,
                                                                        std::int64_t after_id,
                                                                        std::span<const std::string> bodies,
                                                                        const std::filesystem::path& vellery);

// "__REPLY_TO__:{from}\n{body}", or the body alone when `from_id` is empty.
[[nodiscard]] std::string delivery_text(std::string_view from_id, std::string_view body);

}  // namespace vell
