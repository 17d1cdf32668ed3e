// Message texts as they arrive in frames or come out of the spool. Beyond
// not crashing: the sender id never holds a line break, the body never
// ends in one, and sender and body put back together give the text again
// (the text is exactly header, body and the line feeds that were dropped).

#include <string>

#include "common/transport/frame.hpp"
#include "fuzz_check.hpp"

namespace {

using vell::fuzz::check;

constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";

bool only_line_feeds(std::string_view text) { return text.find_first_not_of('\n') == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vell::fuzz::as_text(data, size);
  const vell::ParsedMessage message = vell::parse_message_text(text);
  check(message.reply_to.find('\n') == std::string::npos, "a sender id with a line break");
  check(!message.body.ends_with('\n'), "a body that ends in a line break");

  const bool has_header =
      text.starts_with(kReplyPrefix) && text.find('\n', kReplyPrefix.size()) != std::string_view::npos;
  const std::string head =
      has_header ? std::string(kReplyPrefix) + message.reply_to + "\n" + message.body : message.body;
  check(has_header || message.reply_to.empty(), "a sender id without a header");
  check(text.starts_with(head) && only_line_feeds(text.substr(head.size())),
        "sender and body do not give the text back");

  // What a sender with this id writes reads back as that sender; a text
  // without a sender id is read without one unless its body opens with a header.
  const std::string framed = vell::message_text(message.reply_to, message.body);
  const vell::ParsedMessage again = vell::parse_message_text(framed);
  if (!message.reply_to.empty() || !message.body.starts_with(kReplyPrefix)) {
    check(again == message, "a written message text reads back differently");
  }
  return 0;
}
