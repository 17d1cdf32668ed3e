/*
 * Gives the C client's objects C++ owners, so that each return path frees them. Heap objects go
 * into unique_ptr aliases that carry their destroy function in the type, while a fetched batch,
 * which the client fills in place, has MessageList. nats_failure() turns a failed call's status
 * into one line of text.
 */
#pragma once
// Owners for the C client's objects, and the text of its failures.

#include <nats/nats.h>

#include <memory>
#include <string>

namespace vell::relay {

template <auto Destroy>
struct NatsDeleter {
  // T is deduced per call, and unique_ptr skips the call for null, so an output pointer that a
  // failed call left null can be wrapped as well.
  template <typename T>
  void operator()(T* object) const noexcept {
    Destroy(object);
  }
};

using NatsOptionsPtr = std::unique_ptr<natsOptions, NatsDeleter<natsOptions_Destroy>>;
using NatsConnectionPtr = std::unique_ptr<natsConnection, NatsDeleter<natsConnection_Destroy>>;
using JetStreamPtr = std::unique_ptr<jsCtx, NatsDeleter<jsCtx_Destroy>>;
using KeyValuePtr = std::unique_ptr<kvStore, NatsDeleter<kvStore_Destroy>>;
using KeyWatcherPtr = std::unique_ptr<kvWatcher, NatsDeleter<kvWatcher_Destroy>>;
using KeyEntryPtr = std::unique_ptr<kvEntry, NatsDeleter<kvEntry_Destroy>>;
using SubscriptionPtr = std::unique_ptr<natsSubscription, NatsDeleter<natsSubscription_Destroy>>;
using PubAckPtr = std::unique_ptr<jsPubAck, NatsDeleter<jsPubAck_Destroy>>;
using StreamInfoPtr = std::unique_ptr<jsStreamInfo, NatsDeleter<jsStreamInfo_Destroy>>;
using ConsumerInfoPtr = std::unique_ptr<jsConsumerInfo, NatsDeleter<jsConsumerInfo_Destroy>>;

// A fetched batch; its messages are destroyed with it.
class MessageList {
 public:
  MessageList() = default;
  // A copy would destroy the same messages twice.
  MessageList(const MessageList&) = delete;
  MessageList& operator=(const MessageList&) = delete;
  ~MessageList() { natsMsgList_Destroy(&list_); }
  natsMsgList* get() { return &list_; }
  [[nodiscard]] int size() const { return list_.Count; }
  // The index is not checked and must be below size(); the message stays owned by the list.
  [[nodiscard]] natsMsg* at(int index) const { return list_.Msgs[index]; }

 private:
  natsMsgList list_{};
};

// "what: status text (server error code)" for a failed call.
[[nodiscard]] inline std::string nats_failure(const std::string& what, natsStatus status,
                                              jsErrCode code = static_cast<jsErrCode>(0)) {
  std::string text = what + ": " + natsStatus_GetText(status);
  // The client keeps its last error per thread, so this must run on the thread of the failed call,
  // before another client call.
  if (const char* last = nats_GetLastError(nullptr); last != nullptr && *last != '\0') {
    text += " (";
    text += last;
    text += ")";
  }
  if (code != 0) text += " [JetStream error " + std::to_string(static_cast<int>(code)) + "]";
  return text;
}

}  // namespace vell::relay
