/*
 * Turns a sender id and a body into one length-prefixed frame on a byte stream, and a frame back
 * into text and its parts. Writing builds header and text in a single buffer and hands it to
 * write_all; reading fills the header, checks the length, fills the text and then checks its
 * encoding. The framing knows just ByteStream and loops over partial reads and writes, while
 * SocketStream bounds each step by a deadline. After an error the stream may stand inside a frame,
 * so it cannot carry another one.
 */
#include "common/transport/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/text/utf8.hpp"

namespace vell {

namespace {

constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";
constexpr std::size_t kLengthBytes = 4;

std::unexpected<FrameError> failure(FrameErrorKind kind, std::string text) {
  return std::unexpected(FrameError{.kind = kind, .text = std::move(text)});
}

// Repeats write_some until nothing is left, since one call may take just a prefix. On an error
// midway, the bytes already written stay written.
std::expected<void, FrameError> write_all(ByteStream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = stream.write_some(bytes);
    if (!written) return failure(FrameErrorKind::stream, std::move(written.error()));
    // Zero bytes is no progress; without this exit the loop could spin for ever.
    if (*written == 0) return failure(FrameErrorKind::write_zero, "the stream took no bytes of a write");
    bytes.remove_prefix(std::min(*written, bytes.size()));
  }
  return {};
}

// An empty buffer succeeds without touching the stream, so a frame of length 0 reads as an empty
// text.
std::expected<void, FrameError> read_exact(ByteStream& stream, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = stream.read_some(buffer.subspan(filled));
    if (!got) return failure(FrameErrorKind::stream, std::move(got.error()));
    if (*got == 0) {
      return failure(FrameErrorKind::unexpected_end,
                     fmt::format("the stream ended after {} of {} bytes", filled, buffer.size()));
    }
    filled += std::min(*got, buffer.size() - filled);
  }
  return {};
}

std::string_view without_trailing_line_feeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<std::size_t, std::string> SocketStream::read_some(std::span<char> buffer) {
  using namespace std::chrono;
  // Rounded up, so 0.4 ms left still waits 1 ms; rounding down would give 0 and report a timeout
  // early.
  const auto left = ceil<milliseconds>(read_deadline_ - steady_clock::now());
  if (left <= milliseconds::zero()) return std::unexpected("timed out waiting for the peer");
  switch (platform::wait_readable(socket_, left)) {
    case platform::WaitResult::ready: break;
    case platform::WaitResult::timeout: return std::unexpected("timed out waiting for the peer");
    case platform::WaitResult::failed: return std::unexpected("waiting for the peer failed");
  }
  return platform::receive_some(socket_, buffer);
}

std::expected<std::size_t, std::string> SocketStream::write_some(std::string_view bytes) {
  using namespace std::chrono;
  if (write_deadline_ != steady_clock::time_point::max()) {
    const auto left = ceil<milliseconds>(write_deadline_ - steady_clock::now());
    if (left <= milliseconds::zero()) return std::unexpected("timed out waiting for the peer");
    // The time left is set anew before each send, so partial writes share one deadline instead of
    // each getting the full time.
    if (auto limited = platform::set_send_timeout(socket_, left); !limited) {
      return std::unexpected(limited.error());
    }
  }
  return platform::send_some(socket_, bytes);
}

std::string message_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return fmt::format("{}\n", body);
  return fmt::format("{}{}\n{}\n", kReplyPrefix, from_id, body);
}

std::expected<void, FrameError> write_frame(ByteStream& stream, std::string_view from_id,
                                            std::string_view body) {
  // Length and text leave in one buffer: two small writes would let the
  // second wait for the receiver's delayed acknowledgement.
  std::string frame(kLengthBytes, '\0');
  frame += message_text(from_id, body);
  const auto length = static_cast<std::uint32_t>(frame.size() - kLengthBytes);
  // Most significant byte first, whatever the host's own order: a length of 258 is sent as 00 00
  // 01 02.
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    frame[i] = static_cast<char>((length >> (8 * (kLengthBytes - 1 - i))) & 0xFF);
  }
  return write_all(stream, frame);
}

std::expected<std::string, FrameError> read_frame(ByteStream& stream) {
  char header[kLengthBytes];
  if (auto read = read_exact(stream, header); !read) return std::unexpected(std::move(read.error()));
  std::uint32_t length = 0;
  // Without the cast, a signed char 0x80 would widen to 0xFFFFFF80 and overwrite the higher bytes
  // of the length.
  for (const char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
  // Must precede the allocation below, which would otherwise reserve whatever size the header
  // claims.
  if (length > kMaxFrameBytes) {
    return failure(FrameErrorKind::invalid_data, fmt::format("Message too large: {} bytes", length));
  }
  std::string text(length, '\0');
  if (auto read = read_exact(stream, text); !read) return std::unexpected(std::move(read.error()));
  if (!valid_utf8(text)) return failure(FrameErrorKind::invalid_data, "the message text is not valid UTF-8");
  return text;
}

// Undoes message_text: "__REPLY_TO__:a\nhi\n" gives "a" and "hi". A prefix without a line feed
// after it is no header, so the whole text becomes the body. The views are valid only while the
// caller's text lives.
MessageParts message_parts(std::string_view text) {
  if (text.starts_with(kReplyPrefix)) {
    const std::string_view rest = text.substr(kReplyPrefix.size());
    if (const auto line_end = rest.find('\n'); line_end != std::string_view::npos) {
      return MessageParts{.reply_to = rest.substr(0, line_end),
                          .body = without_trailing_line_feeds(rest.substr(line_end + 1))};
    }
  }
  return MessageParts{.reply_to = {}, .body = without_trailing_line_feeds(text)};
}

ParsedMessage parse_message_text(std::string_view text) {
  const MessageParts parts = message_parts(text);
  return ParsedMessage{.reply_to = std::string(parts.reply_to), .body = std::string(parts.body)};
}

}  // namespace vell
