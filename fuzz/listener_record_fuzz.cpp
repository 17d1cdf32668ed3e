// The listener record (info.json) as another process may leave it. Beyond
// not crashing: only JSON is accepted, with nothing but white space
// after it; an accepted record is written back as one compact line that
// reads back as the same record and is written again byte for byte the
// same; and the busy rewrite changes the pid alone.

#include <nlohmann/json.hpp>
#include <string>

#include "common/text/utf8.hpp"
#include "common/vellery/listener_record.hpp"
#include "fuzz_check.hpp"
#include "json_oracle.hpp"

namespace {

using vell::fuzz::check;

bool has_control_bytes(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vell::fuzz::as_text(data, size);
  const auto record = vell::parse_info_json(text);
  if (!record) {
    check(!record.error().empty(), "a refusal without a reason");
    return 0;
  }
  check(vell::valid_utf8(text) && vell::fuzz::json_but_for_unreadable_tokens(text),
        "accepted text that is not JSON");
  const std::string copy(text);
  check(vell::parse_info_json(copy + " \t\r\n") == record, "white space after the record changed it");
  check(!vell::parse_info_json(copy + "x"), "text after the record was accepted");

  const auto bytes = vell::serialize_info_json(*record);
  check(bytes.has_value(), "an accepted record cannot be written");
  check(!has_control_bytes(*bytes), "the written record is not one compact line");
  const auto reread = vell::parse_info_json(*bytes);
  check(reread.has_value() && *reread == *record, "the written record reads back differently");
  check(vell::serialize_info_json(*reread) == bytes, "writing the record again gives other bytes");

  vell::InfoJson busy = *record;
  busy.pid = std::string(vell::kBusyPid);
  const auto busy_bytes = vell::serialize_info_json(busy);
  check(busy_bytes.has_value(), "the busy record cannot be written");
  const auto busy_read = vell::parse_info_json(*busy_bytes);
  check(busy_read.has_value() && *busy_read == busy, "the busy record reads back differently");
  return 0;
}
