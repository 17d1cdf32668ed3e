// A pulse file read in one pass gives the entries and the prefix shape that
// the JSON library's reading gives, so that an intent's digests mean the
// same whichever reading made them.

#include "vell/new_alarm/pulse_reading.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vell/new_alarm/firing_intent.hpp"
#include "vell/new_alarm/pulse_json.hpp"
#include "vell/new_alarm/pulse_store.hpp"

namespace vell {
namespace {

// What the library's reading of the whole array gives.
std::optional<PulseReading> library_reading(std::string_view text) {
  // An absent result means the library finds no array in the text; read_pulse_text is then
  // expected to be absent as well, so refusals are compared just like readings.
  const auto array = parse_pulse_array(text);
  if (!array) return std::nullopt;
  return PulseReading{.entries = entries_of(*array), .shape = prefix_of(*array)};
}

// The flag is checked apart from the result: if the single pass gave up on a text it should read,
// read_pulse_text would still be right with the library's help, and only the check of has_value
// would show it.
TEST(PulseReading, GivesWhatTheLibraryGivesForEveryText) {
  struct Case {
    std::string text;
    bool plain;  // read by the single pass, not handed to the library
  };
  // Rows marked false are not all bad JSON: 1.0, 1e3 and the nested value are valid, and the
  // single pass merely leaves them alone. For epochs the border is the digit count: 18 nines lie
  // below the 64-bit limit 9223372036854775807, so 18 digits cannot overflow, while the limit
  // itself, with 19, already goes to the library.
  const Case cases[] = {
      {"[]", true},
      {" \t\r\n[ \n ] \n", true},
      {"[\n  {\n    \"epoch\": 1767225600,\n    \"message\": \"a\",\n    \"purpose\": \"a\"\n  }\n]", true},
      {R"([{"message":"b","epoch":-0},{"epoch":-12,"message":"c"},{}])", true},
      {R"([{"epoch":999999999999999999,"message":"18 digits"},{"epoch":0,"message":""}])", true},
      {R"([{"epoch":"1","message":"epoch a text"},{"epoch":1,"message":7},{"epoch":1}])", true},
      {R"([{"epoch":1,"message":"m","extra":true,"more":false,"none":null}])", true},
      {R"([{"epoch":2,"message":"\" \\ \/ \b \f \n \r \t \u0000 \u001f \u007f \u00e9 \u2028 \ud83d\ude00"}])",
       true},
      {"[{\"epoch\":3,\"message\":\"raw h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \x7f\"}]", true},
      {R"([{"e\u0070och":4,"message":"escaped key"}])", true},
      // Left to the library.
      {R"([{"epoch":1.0,"message":"fraction"},{"epoch":1,"message":"x"}])", false},
      {R"([{"epoch":1e3,"message":"exponent"}])", false},
      {R"([{"epoch":9223372036854775807,"message":"19 digits"}])", false},
      {R"([{"epoch":18446744073709551616,"message":"beyond 64 bits"}])", false},
      {R"([{"epoch":1e400,"message":"beyond a double"},{"epoch":5,"message":"kept"}])", false},
      {R"([{"epoch":6,"message":"\udc00 unpaired"},{"epoch":7,"message":"kept"}])", false},
      {R"([{"epoch":6,"message":"\ud800 unpaired"}])", false},
      {R"([{"epoch":8,"message":"first","epoch":9}])", false},
      {R"([{"epoch":10,"message":"nested","at":{"x":[1]}}])", false},
      {R"([1,"two",{"epoch":11,"message":"m"}])", false},
      {R"([{"epoch":01,"message":"leading zero"}])", false},
      {R"([{"epoch":-,"message":"sign alone"}])", false},
      {R"([{"epoch":12,"message":"m"},])", false},
      {R"([{"epoch":12,"message":"m"}] x)", false},
      {R"([{"epoch":12,"message":"m"})", false},
      {R"([{"epoch":12 "message":"m"}])", false},
      {R"([{"epoch":tru,"message":"m"}])", false},
      {R"([{"epoch":12,"message":"\x"}])", false},
      {R"([{"epoch":12,"message":"\u12g4"}])", false},
      {"[{\"epoch\":12,\"message\":\"raw\ncontrol\"}]", false},
      {"[{\"epoch\":12,\"message\":\"bad \xff byte\"}]", false},
      {"\xEF\xBB\xBF[]", false},
      {std::string("[]\0", 3), false},
      {R"({"epoch":1,"message":"not an array"})", false},
      {"", false},
  };
  for (const auto& [text, plain] : cases) {
    SCOPED_TRACE(text);
    const auto expected = library_reading(text);
    EXPECT_EQ(read_pulse_text(text), expected);
    const auto single_pass = read_plain_pulse_text(text);
    EXPECT_EQ(single_pass.has_value(), plain);
    // Nothing is compared when the single pass declines, because expected may still hold a reading
    // then, as it does for the row with 1e3.
    if (single_pass) {
      EXPECT_EQ(single_pass, expected);
    }
  }
}

// The prefix shape of entries, as the rewrite leaves the file, is that of
// the file the rewrite writes.
TEST(PulseReading, EntriesHaveTheShapeOfTheFileWrittenFromThem) {
  // The messages hold what JSON writes as escapes (quote, backslash, controls) and multi-byte
  // characters, so that the shape taken from entries has to agree with the escaped text. The epoch
  // of 19 digits makes the last file one that the single pass leaves to the library.
  const std::vector<PulseEntry> cases[] = {
      {},
      {{1767225600, "a"}, {-1, "quote \" backslash \\ controls \n\x01 \x7f"}},
      {{0, "non-ASCII h\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"}, {9223372036854775807, ""}},
  };
  for (const auto& entries : cases) {
    SCOPED_TRACE(entries.size());
    OrderedJson array = OrderedJson::array();
    // epoch goes in before message because write_pulse_file writes its objects in that order, and
    // the array stands for the file it leaves.
    for (const auto& entry : entries) array.push_back({{"epoch", entry.epoch}, {"message", entry.message}});
    EXPECT_EQ(prefix_of(entries), prefix_of(array));
    const auto read = read_pulse_text(render_pretty(array).value());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->entries, entries);
    EXPECT_EQ(read->shape, prefix_of(entries));
  }
}

}  // namespace
}  // namespace vell
