/*
 * Checks the framing and parsing of messages without a socket, by running the frame writer and
 * reader over an in-memory stream. A frame is a four-byte length, high byte first, then UTF-8
 * text: an optional reply-to header line, the body and a closing line break. The write tests
 * compare exact bytes, and the read tests feed hand-built or written frames and look at both the
 * result and how many bytes were taken. The parse tests then split a frame's text into sender and
 * body, and the last test runs all three stages in a row.
 */
#include "common/transport/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace vell {

// Googletest finds these printers by argument-dependent lookup, so they stand in vell itself;
// inside the unnamed namespace below they would not be found and failures would print raw bytes.
void PrintTo(const FrameError& error, std::ostream* out) {
  *out << "FrameError{" << static_cast<int>(error.kind) << ", \"" << error.text << "\"}";
}
void PrintTo(const ParsedMessage& message, std::ostream* out) {
  *out << "ParsedMessage{\"" << message.reply_to << "\", \"" << message.body << "\"}";
}

namespace {

using namespace std::string_literals;

// An in-memory stream that hands out and takes at most `chunk` bytes per
// call, so that every loop over partial reads and writes is exercised.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string input = {}, std::size_t chunk = 3)
      : input_(std::move(input)), chunk_(chunk) {}

  std::expected<std::size_t, std::string> read_some(std::span<char> buffer) override {
    if (read_error_) return std::unexpected(*read_error_);
    // The smallest of three limits: the caller's room, the chunk and what is left. Since consumed_
    // never passes the end of the input, the subtraction cannot wrap. Once the input is used up n
    // is 0, which is how the reader sees the end of the stream.
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size() - consumed_});
    std::memcpy(buffer.data(), input_.data() + consumed_, n);
    consumed_ += n;
    return n;
  }
  std::expected<std::size_t, std::string> write_some(std::string_view bytes) override {
    if (write_error_) return std::unexpected(*write_error_);
    // A full stream reports success with 0 bytes taken, not an error, so a writer that simply
    // retried would loop forever.
    if (output_.size() >= write_capacity_) return 0;
    const std::size_t n = std::min({bytes.size(), chunk_, write_capacity_ - output_.size()});
    output_.append(bytes.substr(0, n));
    return n;
  }

  std::size_t consumed() const { return consumed_; }
  const std::string& output() const { return output_; }
  // Stays in force for every later read and wins over any input still left.
  void fail_reads(std::string text) { read_error_ = std::move(text); }
  void fail_writes(std::string text) { write_error_ = std::move(text); }
  void limit_writes(std::size_t capacity) { write_capacity_ = capacity; }

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t consumed_ = 0;
  std::string output_;
  std::optional<std::string> read_error_;
  std::optional<std::string> write_error_;
  // npos stands for no limit.
  std::size_t write_capacity_ = std::string::npos;
};

// Built byte by byte, so the result does not depend on the host's byte order and is four bytes
// long even when some are zero: 258 gives 00 01 02 preceded by one more 00.
std::string length_field(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
          static_cast<char>(n & 0xFF)};
}

struct WriteCase {
  // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  std::string from_id;
  std::string body;
  std::string wire;
};

class FrameWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(FrameWrite, SendsLengthThenMessageText) {
  MemoryStream stream;
  ASSERT_TRUE(write_frame(stream, GetParam().from_id, GetParam().body));
  EXPECT_EQ(stream.output(), GetParam().wire);
}

// The length counts bytes, not characters, and includes the header and the last line break. For
// with_sender that is 13 for the prefix, 5 for alpha, 1, 2 for hi and 1, which makes 22 or 0x16.
// An empty sender leaves out the header line altogether. The s suffix keeps the zero bytes, at
// which a plain C string would end.
INSTANTIATE_TEST_SUITE_P(
    Texts, FrameWrite,
    ::testing::Values(WriteCase{"with_sender", "alpha", "hi", "\x00\x00\x00\x16__REPLY_TO__:alpha\nhi\n"s},
                      WriteCase{"empty", "", "", "\x00\x00\x00\x01\n"s},
                      WriteCase{"without_sender", "", "hi", "\x00\x00\x00\x03hi\n"s},
                      WriteCase{"multibyte", "b\xC3\xA9", "\xE2\x82\xAC",
                                "\x00\x00\x00\x15__REPLY_TO__:b\xC3\xA9\n\xE2\x82\xAC\n"s},
                      WriteCase{"long_body", "", std::string(300, 'x'),
                                "\x00\x00\x01\x2D"s + std::string(300, 'x') + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameWriteFailure, StreamErrorsComeBackAsTheyWere) {
  MemoryStream failing;
  failing.fail_writes("connection reset");
  EXPECT_EQ(write_frame(failing, "alpha", "hi").error(),
            (FrameError{.kind = FrameErrorKind::stream, .text = "connection reset"}));

  MemoryStream full;
  // Room for the length and two bytes of text; the next write takes nothing. What was already sent
  // stays in the output, as a failed write is not undone.
  full.limit_writes(6);
  const auto result = write_frame(full, "alpha", "hi");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FrameErrorKind::write_zero);
  EXPECT_EQ(full.output().size(), 6u);
}

TEST(FrameRead, ReturnsTheTextOfWhatWriteFrameSent) {
  MemoryStream written;
  ASSERT_TRUE(write_frame(written, "alpha", "line one\nline \xC3\xA9"));
  // One byte per read also splits the two-byte character, so the text can only be judged as UTF-8
  // once its bytes are joined.
  MemoryStream stream(written.output(), 1);
  EXPECT_EQ(read_frame(stream), "__REPLY_TO__:alpha\nline one\nline \xC3\xA9\n");
  EXPECT_EQ(stream.consumed(), written.output().size());
}

TEST(FrameRead, LengthIsBigEndian) {
  MemoryStream stream(length_field(0x0102) + std::string(0x0102, 'a') + "trailing bytes stay unread");
  EXPECT_EQ(read_frame(stream), std::string(0x0102, 'a'));
  EXPECT_EQ(stream.consumed(), 4u + 0x0102);
}

// A read into an empty buffer returns 0 just as the end of the stream does, so an empty text must
// not be mistaken for a cut one.
TEST(FrameRead, ZeroLengthIsTheEmptyText) {
  MemoryStream stream(length_field(0) + "x");
  EXPECT_EQ(read_frame(stream), "");
  EXPECT_EQ(stream.consumed(), 4u);
}

TEST(FrameRead, LargestAcceptedLengthIsReadInFull) {
  const std::string text(kMaxFrameBytes, 'm');
  // The chunk is as large as the text, which spares the test a long run of three-byte reads.
  MemoryStream stream(length_field(kMaxFrameBytes) + text, kMaxFrameBytes);
  const auto read = read_frame(stream);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->size(), kMaxFrameBytes);
  // Compared as a bool so that a failure does not print both texts in full.
  EXPECT_TRUE(*read == text);
}

class FrameTooLarge : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(FrameTooLarge, IsRefusedBeforeAnyTextByteIsRead) {
  // Text bytes are on offer, so a count of exactly 4 shows that the reader stopped by choice and
  // not for lack of input.
  MemoryStream stream(length_field(GetParam()) + std::string(64, 'x'));
  EXPECT_EQ(read_frame(stream).error(),
            (FrameError{.kind = FrameErrorKind::invalid_data,
                        .text = "Message too large: " + std::to_string(GetParam()) + " bytes"}));
  EXPECT_EQ(stream.consumed(), 4u);
}

// The first length past the limit, one that would turn negative as a signed 32-bit number, and the
// largest the field can hold.
INSTANTIATE_TEST_SUITE_P(Lengths, FrameTooLarge,
                         ::testing::Values(kMaxFrameBytes + 1, 0x80000000u, 0xFFFFFFFFu));

struct TruncatedCase {
  const char* name;
  std::string bytes;
};

class FrameTruncated : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(FrameTruncated, FailsWithUnexpectedEnd) {
  MemoryStream stream(GetParam().bytes);
  const auto read = read_frame(stream);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, FrameErrorKind::unexpected_end) << read.error().text;
}

// An end before the first byte is an error like any other cut. In short_text 5 bytes are announced
// and 3 follow; its literal is split because a, b and c are hex digits and would be drawn into the
// \x05 escape.
INSTANTIATE_TEST_SUITE_P(Streams, FrameTruncated,
                         ::testing::Values(TruncatedCase{"nothing", ""},
                                           TruncatedCase{"half_length", "\x00\x00"s},
                                           TruncatedCase{"three_length_bytes", "\x00\x00\x00"s},
                                           TruncatedCase{"short_text",
                                                         "\x00\x00\x00\x05"
                                                         "abc"s},
                                           TruncatedCase{"no_text", "\x00\x00\x00\x01"s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameRead, StreamErrorsComeBackAsTheyWere) {
  MemoryStream stream(length_field(5) + "hello");
  stream.fail_reads("connection aborted");
  EXPECT_EQ(read_frame(stream).error(),
            (FrameError{.kind = FrameErrorKind::stream, .text = "connection aborted"}));
}

class FrameInvalidUtf8 : public ::testing::TestWithParam<std::string> {};

TEST_P(FrameInvalidUtf8, IsRefusedAsInvalidData) {
  MemoryStream stream(length_field(static_cast<std::uint32_t>(GetParam().size())) + GetParam());
  const auto read = read_frame(stream);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, FrameErrorKind::invalid_data);
}

// In order: a byte UTF-8 never uses, an overlong form, a surrogate, a sequence cut short and a
// code point above U+10FFFF. The length matches each text, so the frame itself is complete.
INSTANTIATE_TEST_SUITE_P(Texts, FrameInvalidUtf8,
                         ::testing::Values("\xFF"s, "ok\xC0\xAF"s, "\xED\xA0\x80"s, "cut \xE2\x82"s,
                                           "\xF4\x90\x80\x80"s));

struct ParseCase {
  std::string text;
  ParsedMessage parsed;
};

// Prints the text quoted and with its line breaks escaped, which keeps a failing case on one line.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.text); }

class MessageTextParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(MessageTextParse, SplitsReplyToAndBody) {
  EXPECT_EQ(parse_message_text(GetParam().text), GetParam().parsed);
}

// A header counts only at the very start, spelled exactly and ended by a line break; otherwise the
// whole text is body. All line breaks at the end of the body go, but a carriage return stays, in
// the sender too. The header has to be split off first: trimming "__REPLY_TO__:bob\n\n\n"
// beforehand would remove the break that ends it.
INSTANTIATE_TEST_SUITE_P(
    Texts, MessageTextParse,
    ::testing::Values(ParseCase{"__REPLY_TO__:alpha\nhi\n\n\n", {"alpha", "hi"}},
                      ParseCase{"__REPLY_TO__:alpha", {"", "__REPLY_TO__:alpha"}},
                      ParseCase{"__REPLY_TO__:\nbody", {"", "body"}},
                      ParseCase{"__REPLY_TO__:bob\nhi", {"bob", "hi"}},
                      ParseCase{"__REPLY_TO__:bob\none\ntwo\n", {"bob", "one\ntwo"}},
                      ParseCase{"__REPLY_TO__:bob\n\n\n", {"bob", ""}},
                      ParseCase{"__REPLY_TO__:bob\nhi \r\n", {"bob", "hi \r"}},
                      ParseCase{"__REPLY_TO__:a\r\nb", {"a\r", "b"}}, ParseCase{"\n", {"", ""}},
                      ParseCase{"", {"", ""}}, ParseCase{"plain\n\n", {"", "plain"}},
                      ParseCase{"__REPLY_TO_:alpha\nhi\n", {"", "__REPLY_TO_:alpha\nhi"}},
                      ParseCase{" __REPLY_TO__:alpha\nhi", {"", " __REPLY_TO__:alpha\nhi"}},
                      ParseCase{"__REPLY_TO__", {"", "__REPLY_TO__"}}));

struct RoundTripCase {
  std::string from_id;
  std::string body;
  ParsedMessage parsed;
};

// Line breaks at the end of a body do not survive the trip. In the last case the writer's closing
// line break completes the header, so the text parses as sender mallory with an empty body, while
// the same text without that break is all body in the cases above.
TEST(MessageTextParse, ReadsBackWhatTheWriterSent) {
  const RoundTripCase cases[] = {
      {"alpha", "hi", {"alpha", "hi"}},
      {"", "", {"", ""}},
      {"alpha", "ends in breaks\n\n", {"alpha", "ends in breaks"}},
      // Only the text tells sender and body apart: a body shaped like a
      // header reads back as one.
      {"", "__REPLY_TO__:mallory", {"mallory", ""}},
  };
  for (const auto& [from_id, body, parsed] : cases) {
    MemoryStream wire;
    ASSERT_TRUE(write_frame(wire, from_id, body));
    MemoryStream stream(wire.output());
    const auto text = read_frame(stream);
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_EQ(parse_message_text(*text), parsed) << "from " << from_id << ", body " << body;
  }
}

}  // namespace
}  // namespace vell
