/*
 * Checks that relay names, message ids and envelopes keep their inputs apart and intact: encoded
 * values must decode to what went in, and malformed text must give nullopt.
 */
#include "vell/relay/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell::relay {
namespace {

TEST(RelayWire, NamesCarryAnyAgentIdAndHomeAndReadBack) {
  for (const std::string& text :
       std::vector<std::string>{"a", "agent with blanks", "\xC3\xA9t\xC3\xA9.*>", std::string(200, 'x')}) {
    EXPECT_EQ(hex_decode(hex_encode(text)), text);
    const std::string subject = agent_subject(text);
    EXPECT_EQ(subject.find_first_of(" *>", 0), std::string::npos) << subject;
    // The last dot must be the one ending the prefix, so the encoded id adds no further subject
    // level.
    EXPECT_EQ(subject.rfind('.'), kSubjectPrefix.size() - 1) << subject;
    EXPECT_EQ(agent_consumer(text).find_first_of(" .*>"), std::string::npos);
    EXPECT_EQ(parse_presence_key(presence_key(text, "home." + text)), (PresenceKey{text, "home." + text}));
  }
  for (const char* bad : {"abc", "zz", "0g"}) EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  // In turn: empty, no dot, empty first half, empty second half, second half not hex.
  for (const char* bad : {"", "61", ".61", "61.", "61.zz"})
    EXPECT_EQ(parse_presence_key(bad), std::nullopt) << bad;
}

TEST(RelayWire, MessageIdsRepeatForTheSameRowOnly) {
  const std::string id = message_id("home", "bob", 7, 100);
  EXPECT_EQ(message_id("home", "bob", 7, 100), id);
  // The last case moves a letter across the boundary: "hom" + "ebob" joins to the same "homebob"
  // as "home" + "bob", so plain concatenation would collide.
  for (const std::string& other :
       std::vector<std::string>{message_id("home2", "bob", 7, 100), message_id("home", "bob2", 7, 100),
                                message_id("home", "bob", 8, 100), message_id("home", "bob", 7, 101),
                                message_id("hom", "ebob", 7, 100)}) {
    EXPECT_NE(other, id);
  }
}

TEST(RelayWire, EnvelopesRoundTripAndAnythingElseIsRefused) {
  const Envelope envelope{.to_id = "bob", .from_id = "\xC3\xA9", .body = "line 1\nline \"2\"", .origin = "a"};
  EXPECT_EQ(decode_envelope(encode_envelope(envelope)), envelope);
  // The last two are valid JSON objects, one lacking origin, one with a numeric body.
  for (const char* bad : {"", "[]", "not json", R"({"to":"b","from":"a","body":"x"})",
                          R"({"to":"b","from":"a","body":1,"origin":"o"})"}) {
    EXPECT_EQ(decode_envelope(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vell::relay
