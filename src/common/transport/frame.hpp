#pragma once
// What travels on one connection: a 4-byte big-endian length and that many
// bytes of UTF-8 message text. A message text may open with a reply-to
// header naming the sender ("__REPLY_TO__:{from}\n").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/platform/socket.hpp"

namespace vell {

// The largest text length a reader accepts; writers do not check it.
inline constexpr std::uint32_t kMaxFrameBytes = 16'777'216;

// A connected byte stream as the framing uses it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to buffer.size() bytes, at least one; 0 once the peer has ended the stream.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read_some(std::span<char> buffer) = 0;
  // Writes a prefix of `bytes` and returns its length.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> write_some(std::string_view bytes) = 0;
};

// A ByteStream over a connected socket that it does not own. Reads fail
// once `read_deadline` has passed, whatever the peer does; writes block,
// and fail once `write_deadline` has passed (never, by default).
class SocketStream final : public ByteStream {
 public:
  SocketStream(
      const platform::Socket& socket, std::chrono::steady_clock::time_point read_deadline,
      std::chrono::steady_clock::time_point write_deadline = std::chrono::steady_clock::time_point::max())
      : socket_(socket), read_deadline_(read_deadline), write_deadline_(write_deadline) {}
  [[nodiscard]] std::expected<std::size_t, std::string> read_some(std::span<char> buffer) override;
  [[nodiscard]] std::expected<std::size_t, std::string> write_some(std::string_view bytes) override;

 private:
  const platform::Socket& socket_;
  std::chrono::steady_clock::time_point read_deadline_;
  std::chrono::steady_clock::time_point write_deadline_;
};

enum class FrameErrorKind {
  unexpected_end,  // the stream ended inside a frame
  invalid_data,    // too large, or not UTF-8
  write_zero,      // the stream took no bytes of a write
  stream,          // the stream's own failure, passed on unchanged
};

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::stream;
  std::string text;
  bool operator==(const FrameError&) const = default;
};

// "__REPLY_TO__:{from}\n{body}\n", or "{body}\n" when `from_id` is empty.
[[nodiscard]] std::string message_text(std::string_view from_id, std::string_view body);

// Writes the frame of message_text(from_id, body).
[[nodiscard]] std::expected<void, FrameError> write_frame(ByteStream& stream, std::string_view from_id,
                                                          std::string_view body);

// Reads one frame and returns its text. A length above kMaxFrameBytes is
// refused before any text byte is read.
[[nodiscard]] std::expected<std::string, FrameError> read_frame(ByteStream& stream);

struct ParsedMessage {
  std::string reply_to;  // empty when the text has no header
  std::string body;      // trailing line feeds removed
  bool operator==(const ParsedMessage&) const = default;
};

// Splits a received or spooled message text into sender and body; never fails.
[[nodiscard]] ParsedMessage parse_message_text(std::string_view text);

// The same parts as views into `text`.
struct MessageParts {
  std::string_view reply_to;
  std::string_view body;
};
[[nodiscard]] MessageParts message_parts(std::string_view text);

}  // namespace vell
