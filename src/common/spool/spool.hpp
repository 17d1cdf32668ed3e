#pragma once
// The message spool of one agent: <vellery>/<agent id>/spool.db. Every
// operation opens its own connection and closes it before returning.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool/store_error.hpp"

namespace vell {

// One pending row as listed by list_pending.
struct SpoolMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const SpoolMessage&) const = default;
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
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> drain_deliverable(
    std::string_view agent_id, const std::filesystem::path& vellery);
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> drain_all(
    std::string_view agent_id, const std::filesystem::path& vellery);
[[nodiscard]] std::expected<std::vector<DrainedMessage>, StoreError> drain_all_with_times(
    std::string_view agent_id, const std::filesystem::path& vellery);
[[nodiscard]] std::expected<std::vector<SpoolMessage>, StoreError> list_pending(
    std::string_view agent_id, const std::filesystem::path& vellery);

// "__REPLY_TO__:{from}\n{body}", or the body alone when `from_id` is empty.
[[nodiscard]] std::string delivery_text(std::string_view from_id, std::string_view body);

}  // namespace vell
