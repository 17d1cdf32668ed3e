// Frames as a peer may send them, over a stream that hands the bytes out in
// chunks of any size and may fail part-way. Beyond not crashing: read_frame
// never takes more than the 4 + N bytes of its frame; a length above
// kMaxFrameBytes is refused after the 4 length bytes, before any text;
// every outcome is the one the bytes call for; and what write_frame sends
// reads back as the text it framed.

#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/text/utf8.hpp"
#include "common/transport/frame.hpp"
#include "fuzz_check.hpp"

namespace {

using vell::FrameErrorKind;
using vell::fuzz::check;

// Serves `bytes` at most `chunk` at a time and breaks after `fail_at` of
// them: every later read fails. Takes writes at most `chunk` at a time.
class ScriptedStream final : public vell::ByteStream {
 public:
  ScriptedStream(std::string_view bytes, std::size_t chunk, std::optional<std::size_t> fail_at)
      : bytes_(bytes), chunk_(chunk), fail_at_(fail_at) {}

  std::expected<std::size_t, std::string> read_some(std::span<char> buffer) override {
    check(!buffer.empty(), "a read of zero bytes, which the stream answers as its end");
    if (fail_at_ && offset_ >= *fail_at_) return std::unexpected("injected failure");
    const std::size_t limit = std::min(bytes_.size(), fail_at_.value_or(SIZE_MAX));
    const std::size_t n = std::min({buffer.size(), chunk_, limit - offset_});
    std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  std::expected<std::size_t, std::string> write_some(std::string_view bytes) override {
    const std::size_t n = std::min(bytes.size(), chunk_);
    written_.append(bytes.substr(0, n));
    return n;
  }
  [[nodiscard]] std::size_t consumed() const { return offset_; }
  [[nodiscard]] const std::string& written() const { return written_; }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  std::optional<std::size_t> fail_at_;
  std::size_t offset_ = 0;
  std::string written_;
};

std::uint32_t big_endian(std::string_view four) {
  std::uint32_t n = 0;
  for (const char c : four.substr(0, 4)) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

void read_hostile_frame(std::string_view content, std::size_t chunk, std::optional<std::size_t> fail_at) {
  ScriptedStream stream(content, chunk, fail_at);
  const auto result = vell::read_frame(stream);
  // Whether the stream breaks before the reader has `need` bytes.
  const auto breaks_before = [&](std::size_t need) {
    return fail_at && *fail_at <= content.size() && *fail_at < need;
  };

  if (breaks_before(4) || content.size() < 4) {
    check(!result && stream.consumed() < 4, "a frame without its whole length field");
    check(result.error().kind == (breaks_before(4) ? FrameErrorKind::stream : FrameErrorKind::unexpected_end),
          "the wrong failure for a cut-off length field");
    return;
  }
  const std::uint32_t n = big_endian(content);
  const std::size_t end = 4 + std::size_t{n};
  check(stream.consumed() <= end, "read past the frame");
  if (n > vell::kMaxFrameBytes) {
    check(!result && result.error().kind == FrameErrorKind::invalid_data &&
              result.error().text == fmt::format("Message too large: {} bytes", n),
          "an oversized frame was not refused as too large");
    check(stream.consumed() == 4, "text of an oversized frame was read");
    return;
  }
  if (breaks_before(end)) {
    check(!result && result.error().kind == FrameErrorKind::stream, "a broken stream went unnoticed");
  } else if (content.size() < end) {
    check(!result && result.error().kind == FrameErrorKind::unexpected_end, "a cut-off text was not refused");
  } else if (!vell::valid_utf8(content.substr(4, n))) {
    check(!result && result.error().kind == FrameErrorKind::invalid_data,
          "text that is not UTF-8 was accepted");
    check(stream.consumed() == end, "a whole frame was not read exactly");
  } else {
    check(result.has_value() && *result == content.substr(4, n), "the frame's text did not come back whole");
    check(stream.consumed() == end, "a whole frame was not read exactly");
  }
}

void round_trip(FuzzedDataProvider& input, std::size_t chunk) {
  std::string from = input.ConsumeRandomLengthString(64);
  std::erase(from, '\n');  // a sender id never holds a line break
  const std::string body = input.ConsumeRemainingBytesAsString();
  ScriptedStream sink({}, chunk, std::nullopt);
  check(vell::write_frame(sink, from, body).has_value(), "a frame could not be written");
  const std::string text = vell::message_text(from, body);
  check(sink.written().size() == 4 + text.size() && big_endian(sink.written()) == text.size() &&
            sink.written().substr(4) == text,
        "the written frame is not its length and its text");

  ScriptedStream source(sink.written(), chunk, std::nullopt);
  const auto read = vell::read_frame(source);
  check(read.has_value() == vell::valid_utf8(text), "a written frame did not read back");
  if (!read) return;
  check(*read == text, "a written frame read back differently");
  if (from.empty()) return;
  const vell::ParsedMessage parsed = vell::parse_message_text(*read);
  std::string_view expected_body = body;
  while (expected_body.ends_with('\n')) expected_body.remove_suffix(1);
  check(parsed.reply_to == from && parsed.body == expected_body, "sender and body did not survive");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The steering values come from the end of the input, the frame from its start.
  const bool writing = input.ConsumeBool();
  const auto chunk = input.ConsumeIntegralInRange<std::size_t>(1, 4096);
  if (writing) {
    round_trip(input, chunk);
    return 0;
  }
  const bool failing = input.ConsumeBool();
  const auto fail_at = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  const std::string content = input.ConsumeRemainingBytesAsString();
  read_hostile_frame(content, chunk, failing ? std::optional(fail_at) : std::nullopt);
  return 0;
}
