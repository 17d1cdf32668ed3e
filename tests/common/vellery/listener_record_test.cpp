/*
 * Pins down the JSON text of a listener's info.json, from the record in memory to the file and
 * back. The first tests work on text alone with serialize_info_json and parse_info_json; the
 * fixtures built on RecordFile then read the pid, mark a record busy and write one at start-up in
 * a scratch directory. minimal_record() and full_record() have exact twins in kMinimalText and
 * kFullText, and many cases are cut out of those texts by position, so records, texts and key
 * order have to change together.
 */
#include "common/vellery/listener_record.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/vellery/home.hpp"
#include "support/temp_home.hpp"
#include "support/thread_stop.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::write_text;

// A fixed time lets the expected texts be literals. Records written at start-up carry the real
// time and are checked by its shape instead.
constexpr std::string_view kStamp = "2024-06-10 05:13:20 PDT";

// Sets the six required fields and leaves the four optional ones empty, so its text has six keys.
InfoJson minimal_record() {
  InfoJson record;
  record.vell_id = "agent-1";
  record.started = kStamp;
  record.mode = "msg";
  // The field holds either a number or a text, so the type is spelled out to choose the number.
  record.pid = std::uint32_t{4242};
  record.session_id = "s-1";
  record.state = ListenerState::listener;
  return record;
}

// Fills all ten fields, and takes the other form of pid, the text, so that the two records
// together cover both forms.
InfoJson full_record() {
  InfoJson record = minimal_record();
  record.pid = std::string("BUSY");
  record.state = ListenerState::working;
  // The largest 32-bit value; a detour through a signed 32-bit type would change it.
  record.parent_pid = 4294967295u;
  record.parent_id = "p";
  record.agent_id = "q";
  record.cwd = "C:/work/x";
  return record;
}

constexpr std::string_view kMinimalText =
    R"({"vell_id":"agent-1","started":"2024-06-10 05:13:20 PDT","mode":"msg","pid":4242,"session_id":"s-1","state":"listener"})";
constexpr std::string_view kFullText =
    R"({"vell_id":"agent-1","started":"2024-06-10 05:13:20 PDT","mode":"msg","pid":"BUSY","session_id":"s-1","state":"working","parent_pid":4294967295,"parent_id":"p","agent_id":"q","cwd":"C:/work/x"})";

// "%Y-%m-%d %H:%M:%S" and a blank, then a zone label.
bool looks_like_stamp(std::string_view text) {
  // A d stands for any digit, any other character for itself. For kStamp the first 19 characters
  // fit this shape and " PDT" is left over as the label.
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  // The loop indexes text by the positions of kShape, so a shorter text has to be turned away
  // first.
  if (text.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // have for bytes above 0x7F.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  const std::string_view label = text.substr(kShape.size());
  // The label is compared as a whole, with its blank, so a missing zone fails as surely as text
  // behind it.
  return label == " PDT" || label == " PST" || label == " PT";
}

// ---- States ----

TEST(ListenerStateNames, AllSevenInOrderAndCaseSensitive) {
  // Must follow the order of the enumerators, because the loop casts the index to ListenerState. A
  // state added in the middle would shift the pairs after it.
  const std::vector<std::string_view> names = {"listener", "capsule", "live",   "psyche",
                                               "spine",    "touch",   "working"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto state = static_cast<ListenerState>(i);
    EXPECT_EQ(state_name(state), names[i]);
    EXPECT_EQ(state_from_name(names[i]), state);
  }
  // An unknown name gives no state at all, rather than some default.
  for (const char* other : {"Live", "LIVE", "live ", "", "busy"}) {
    EXPECT_EQ(state_from_name(other), std::nullopt) << other;
  }
}

// ---- Writing ----

TEST(InfoJsonWrite, CompactFieldsInDeclarationOrderWithAbsentOnesLeftOut) {
  EXPECT_EQ(serialize_info_json(minimal_record()), std::string(kMinimalText));
  EXPECT_EQ(serialize_info_json(full_record()), std::string(kFullText));

  InfoJson some = minimal_record();
  // Zero is a value and not a sign of absence, so the key is written, while parent_id and
  // agent_id, which are unset, leave no trace between it and cwd.
  some.parent_pid = 0;
  some.cwd = "/tmp";
  EXPECT_EQ(
      serialize_info_json(some),
      R"({"vell_id":"agent-1","started":"2024-06-10 05:13:20 PDT","mode":"msg","pid":4242,"session_id":"s-1","state":"listener","parent_pid":0,"cwd":"/tmp"})");
}

struct EscapeCase {
  std::string text;
  // The complete JSON string expected for text, including the quotes around it.
  std::string json;
};
// The texts hold NUL and other control bytes, so they are printed in GoogleTest's escaped form
// instead of being streamed raw.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class InfoJsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(InfoJsonEscape, EscapesOnlyQuoteBackslashAndControlCharacters) {
  InfoJson record = minimal_record();
  record.vell_id = GetParam().text;
  const auto text = serialize_info_json(record);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Only the first value differs from the minimal text. The opening brace, the key and the colon
  // take 11 characters and "agent-1" with its quotes takes 9, so position 20 is the comma where
  // the unchanged rest begins.
  EXPECT_EQ(*text, R"({"vell_id":)" + GetParam().json + std::string(kMinimalText.substr(20)));
  EXPECT_EQ(parse_info_json(*text), record);
}

INSTANTIATE_TEST_SUITE_P(Characters, InfoJsonEscape,
                         ::testing::Values(EscapeCase{"a\"b", R"("a\"b")"}, EscapeCase{"a\\b", R"("a\\b")"},
                                           EscapeCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                                           EscapeCase{std::string("\0\x01\x0b\x1f", 4),
                                                      R"("\u0000\u0001\u000b\u001f")"},
                                           EscapeCase{"\x7f/ ", "\"\x7f/ \""},
                                           EscapeCase{"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
                                                      "\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\""}));

TEST(InfoJsonWrite, TextThatIsNotUtf8IsRefused) {
  InfoJson record = minimal_record();
  record.cwd = "C:/\xFF";
  const auto text = serialize_info_json(record);
  ASSERT_FALSE(text.has_value());
  // The error has to name the field that holds the bad bytes, not just report that there are some.
  EXPECT_NE(text.error().find("cwd"), std::string::npos) << text.error();
}

// ---- Reading ----

TEST(InfoJsonRead, WrittenRecordsReadBackUnchanged) {
  for (const InfoJson& record : {minimal_record(), full_record()}) {
    const auto text = serialize_info_json(record);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(parse_info_json(*text), record) << *text;
  }
}

struct AcceptCase {
  const char* name;
  std::string text;
  InfoJson expected;
};
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

// Starts from minimal_record(), so a case spells out only the fields in which its expected record
// differs.
InfoJson with(auto change) {
  InfoJson record = minimal_record();
  change(record);
  return record;
}

class InfoJsonAccept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(InfoJsonAccept, Reads) {
  const auto record = parse_info_json(GetParam().text);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(*record, GetParam().expected);
}

// The fields of kMinimalText without braces, to build variants from.
const std::string kMinimalFields(kMinimalText.substr(1, kMinimalText.size() - 2));
// Leaves out pid, so that cases can add their own without making a duplicate. The state has to
// stay last: the ten characters of "listener" with its quotes are cut off the end where a case
// puts another state in.
const std::string kOtherFields =
    R"("vell_id":"agent-1","started":"2024-06-10 05:13:20 PDT","mode":"msg","session_id":"s-1","state":"listener")";

// Keys may come in any order, and unknown ones are skipped with whatever they hold: a pid nested
// inside port is not the record's pid, and port may even appear twice. A null optional reads as an
// absent one. The pid keeps the type it has in JSON, so 4242 is a number and "4242" stays text. In
// the array form the position alone names the field, so all ten values are needed, with null for
// the absent ones.
INSTANTIATE_TEST_SUITE_P(
    Forms, InfoJsonAccept,
    ::testing::Values(
        AcceptCase{"JsonWhiteSpaceAround", " \t\r\n" + std::string(kMinimalText) + "\n\r\t ",
                   minimal_record()},
        AcceptCase{"WhiteSpaceInside",
                   "{ \"state\" : \"listener\" ,\n \"pid\":4242, \"session_id\":\"s-1\",\"mode\":\"msg\","
                   "\"started\":\"2024-06-10 05:13:20 PDT\",\"vell_id\":\"agent-1\" }",
                   minimal_record()},
        AcceptCase{"UnknownKeysWithAnyValue",
                   R"({"port":{"a":[1,{"pid":"x"}],"pid":true},"pid":4242,"x":[[],{}],"extra":null,)" +
                       kOtherFields + R"(,"port":2})",
                   minimal_record()},
        // Numbers beyond a double's range and strings with an unpaired
        // surrogate escape, under keys that are skipped or as such keys.
        AcceptCase{"UnknownKeysWithUnreadableTokens",
                   R"({"port":1e400,"x":-1e400,"y":"\udc00","\ud800":1,"z":[1E+999,{"\udfff":"\ud83d"}],)" +
                       kMinimalFields + "}",
                   minimal_record()},
        AcceptCase{
            "NullOptionals",
            "{" + kMinimalFields + R"(,"parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null})",
            minimal_record()},
        AcceptCase{"AnotherState",
                   "{" + kOtherFields.substr(0, kOtherFields.size() - 10) + R"("touch","pid":1})",
                   with([](InfoJson& r) {
                     // The text gives pid as 1 instead of the usual 4242, so the expected record
                     // has to change in two fields.
                     r.state = ListenerState::touch;
                     r.pid = std::uint32_t{1};
                   })},
        AcceptCase{"PidBusy", "{" + kOtherFields + R"(,"pid":"BUSY"})",
                   with([](InfoJson& r) { r.pid = std::string("BUSY"); })},
        AcceptCase{"PidDigitsInAStringStayText", "{" + kOtherFields + R"(,"pid":"4242"})",
                   with([](InfoJson& r) { r.pid = std::string("4242"); })},
        AcceptCase{"PidEmptyText", "{" + kOtherFields + R"(,"pid":""})",
                   with([](InfoJson& r) { r.pid = std::string(); })},
        AcceptCase{"PidLimits", "{" + kOtherFields + R"(,"pid":4294967295,"parent_pid":0})",
                   with([](InfoJson& r) {
                     // Both ends of the 32-bit range are accepted; the next number up, 4294967296,
                     // stands among the refused cases.
                     r.pid = std::uint32_t{4294967295u};
                     r.parent_pid = 0;
                   })},
        AcceptCase{"PidZero", "{" + kOtherFields + R"(,"pid":0})",
                   with([](InfoJson& r) { r.pid = std::uint32_t{0}; })},
        AcceptCase{"NegativeZeroIsTheIntegerZero", "{" + kOtherFields + R"(,"pid":-0})",
                   with([](InfoJson& r) { r.pid = std::uint32_t{0}; })},
        AcceptCase{"EscapedKeyAndValue", "{" + kOtherFields + R"(,"p\u0069d":4242,"cwd":"C:\/a\u00fc\n"})",
                   with([](InfoJson& r) { r.cwd = "C:/a\xC3\xBC\n"; })},
        AcceptCase{
            "ArrayOfTheTenFields",
            R"(["agent-1","2024-06-10 05:13:20 PDT","msg","BUSY","s-1","working",4294967295,"p","q","C:/work/x"])",
            full_record()},
        AcceptCase{
            "ArrayWithNullOptionals",
            R"( ["agent-1","2024-06-10 05:13:20 PDT","msg",4242,"s-1","listener",null,null,null,null] )",
            minimal_record()}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  std::string text;
  std::string error;  // a part of the error text
};
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class InfoJsonReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(InfoJsonReject, FailsWith) {
  const auto record = parse_info_json(GetParam().text);
  ASSERT_FALSE(record.has_value()) << "read: " << GetParam().text;
  // Looks for a part of the message only, so the wording around it, such as a position, may change
  // without breaking the cases.
  EXPECT_NE(record.error().find(GetParam().error), std::string::npos) << record.error();
}

// A pid that is neither a whole number within 32 bits nor readable text gives this one message, so
// a fraction, a boolean, a null and a number that is too large cannot be told apart by it.
constexpr const char* kNoVariant = "data did not match any variant of untagged enum PidValue";

// Cutting 20 characters off kMinimalFields removes the vell_id entry with its comma, which lets a
// case add a faulty vell_id without a duplicate. A number such as 1e400 is tolerated under an
// unknown key, but it does not excuse broken syntax beside it, such as a trailing comma. After the
// record only JSON white space may follow, so a form feed or a NUL is refused. The array form
// takes exactly ten values: nine and eleven both fail by their length.
INSTANTIATE_TEST_SUITE_P(
    Faults, InfoJsonReject,
    ::testing::Values(
        RejectCase{"DuplicateRequiredKey", "{" + kMinimalFields + R"(,"mode":"msg"})",
                   "duplicate field `mode`"},
        RejectCase{"DuplicatePid", R"({"pid":"BUSY","pid":1,)" + kOtherFields + "}", "duplicate field `pid`"},
        RejectCase{"DuplicateNullOptional", "{" + kMinimalFields + R"(,"cwd":null,"cwd":"x"})",
                   "duplicate field `cwd`"},
        RejectCase{"DuplicateThroughAnEscape", "{" + kMinimalFields + R"(,"st\u0061te":"live"})",
                   "duplicate field `state`"},
        RejectCase{"MissingVellId", R"({"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})",
                   "missing field `vell_id`"},
        RejectCase{"MissingStarted", R"({"vell_id":"a","mode":"m","pid":1,"session_id":"s","state":"live"})",
                   "missing field `started`"},
        RejectCase{"MissingMode", R"({"vell_id":"a","started":"t","pid":1,"session_id":"s","state":"live"})",
                   "missing field `mode`"},
        RejectCase{"MissingPid", "{" + kOtherFields + "}", "missing field `pid`"},
        RejectCase{"MissingSessionId", R"({"vell_id":"a","started":"t","mode":"m","pid":1,"state":"live"})",
                   "missing field `session_id`"},
        RejectCase{"MissingState", R"({"vell_id":"a","started":"t","mode":"m","pid":1,"session_id":"s"})",
                   "missing field `state`"},
        RejectCase{"EmptyObject", "{}", "missing field `vell_id`"},
        RejectCase{"NegativePid", "{" + kOtherFields + R"(,"pid":-1})", kNoVariant},
        RejectCase{"FractionalPid", "{" + kOtherFields + R"(,"pid":1.5})", kNoVariant},
        RejectCase{"WholeNumberWithAFraction", "{" + kOtherFields + R"(,"pid":1.0})", kNoVariant},
        RejectCase{"ExponentPid", "{" + kOtherFields + R"(,"pid":1e3})", kNoVariant},
        RejectCase{"PidAboveThirtyTwoBits", "{" + kOtherFields + R"(,"pid":4294967296})", kNoVariant},
        RejectCase{"PidAboveSixtyFourBits", "{" + kOtherFields + R"(,"pid":18446744073709551616})",
                   kNoVariant},
        RejectCase{"PidOutOfRange", "{" + kOtherFields + R"(,"pid":1e400})", kNoVariant},
        RejectCase{"PidTextWithALoneSurrogate", "{" + kOtherFields + R"(,"pid":"\udc00"})", kNoVariant},
        RejectCase{"RequiredTextWithALoneSurrogate",
                   "{" + kMinimalFields.substr(20) + R"(,"vell_id":"\udc00"})", "vell_id"},
        RejectCase{"ParentPidOutOfRange", "{" + kMinimalFields + R"(,"parent_pid":-1e400})", "parent_pid"},
        RejectCase{"NotJsonBesideAnOutOfRangeNumber", "{" + kMinimalFields + R"(,"x":1e400,})",
                   "invalid JSON"},
        RejectCase{"BooleanPid", "{" + kOtherFields + R"(,"pid":true})", kNoVariant},
        RejectCase{"NullPid", "{" + kOtherFields + R"(,"pid":null})", kNoVariant},
        RejectCase{"ObjectPid", "{" + kOtherFields + R"(,"pid":{}})", kNoVariant},
        RejectCase{"ArrayPid", "{" + kOtherFields + R"(,"pid":[1]})", kNoVariant},
        RejectCase{"StateInOtherLetterCase",
                   R"({"vell_id":"a","started":"t","mode":"m","pid":1,"session_id":"s","state":"Live"})",
                   "Live"},
        RejectCase{"StateNotAString",
                   R"({"vell_id":"a","started":"t","mode":"m","pid":1,"session_id":"s","state":2})", "state"},
        RejectCase{"RequiredTextIsNull", "{" + kMinimalFields.substr(20) + R"(,"vell_id":null})", "vell_id"},
        RejectCase{"RequiredTextIsANumber",
                   R"({"vell_id":"a","started":"t","mode":7,"pid":1,"session_id":"s","state":"live"})",
                   "mode"},
        RejectCase{"OptionalTextIsANumber", "{" + kMinimalFields + R"(,"agent_id":7})", "agent_id"},
        RejectCase{"ParentPidNegative", "{" + kMinimalFields + R"(,"parent_pid":-1})", "parent_pid"},
        RejectCase{"ParentPidTooLarge", "{" + kMinimalFields + R"(,"parent_pid":4294967296})", "parent_pid"},
        RejectCase{"ParentPidAsText", "{" + kMinimalFields + R"(,"parent_pid":"7"})", "parent_pid"},
        RejectCase{"CwdAsObject", "{" + kMinimalFields + R"(,"cwd":{}})", "cwd"},
        RejectCase{"TrailingText", std::string(kMinimalText) + "x", "invalid JSON"},
        RejectCase{"TrailingComma", std::string(kMinimalText) + ",", "invalid JSON"},
        RejectCase{"SecondObject", std::string(kMinimalText) + std::string(kMinimalText), "invalid JSON"},
        RejectCase{"OtherWhiteSpaceAfter", std::string(kMinimalText) + "\f", "invalid JSON"},
        RejectCase{"TextAfterANul", std::string(kMinimalText) + std::string("\0x", 2), "invalid JSON"},
        RejectCase{"ByteOrderMark", "\xEF\xBB\xBF" + std::string(kMinimalText), "byte-order mark"},
        RejectCase{"InvalidUtf8", "{" + kMinimalFields + ",\"port\":\"\xFF\"}", "invalid JSON"},
        RejectCase{"Truncated", std::string(kMinimalText.substr(0, 40)), "invalid JSON"},
        RejectCase{"Empty", "", "invalid JSON"}, RejectCase{"TopLevelString", R"("agent-1")", "invalid type"},
        RejectCase{"TopLevelNull", "null", "invalid type"},
        RejectCase{"ArrayOfNine", R"(["a","t","m",1,"s","live",null,null,null])", "invalid length 9"},
        RejectCase{"ArrayOfEleven", R"(["a","t","m",1,"s","live",null,null,null,null,null])",
                   "invalid length 11"},
        RejectCase{"ArrayWithAWrongValue", R"(["a","t","m",true,"s","live",null,null,null,null])",
                   kNoVariant}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The record file ----

class RecordFile : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path info_path() const { return dir_.path() / "info.json"; }
  // Puts any text in place of the record, valid or not, without going through the serializer.
  void write_record(std::string_view text) const { write_text(info_path(), std::string(text)); }
  [[nodiscard]] std::string record_text() const { return read_text(info_path()); }

  // GoogleTest builds a new fixture object for each test, so the directory starts without an
  // info.json from another test.
  ScopedTempDir dir_;
};

struct PidCase {
  const char* name;
  std::string text;
  // Nothing stands both for a record that cannot be read and for a readable one whose pid is text.
  std::optional<std::uint32_t> expected;
};
void PrintTo(const PidCase& c, std::ostream* os) { *os << c.name; }

class ListenerPid : public RecordFile, public ::testing::WithParamInterface<PidCase> {};

TEST_P(ListenerPid, IsTheNumericPidOfAReadableRecord) {
  write_record(GetParam().text);
  // Takes the directory and not the file; the name info.json is added by the function itself.
  EXPECT_EQ(read_listener_pid(dir_.path()), GetParam().expected);
}

// The record has to parse as a whole before its pid counts. The half-written text breaks off after
// 70 characters, at the comma behind the mode, and gives nothing. Digits in quotes are text and
// give nothing either, while the array form works just like the object.
INSTANTIATE_TEST_SUITE_P(
    Records, ListenerPid,
    ::testing::Values(PidCase{"Number", std::string(kMinimalText), 4242},
                      PidCase{"Busy", std::string(kFullText), std::nullopt},
                      PidCase{"DigitsAsText", "{" + kOtherFields + R"(,"pid":"4242"})", std::nullopt},
                      PidCase{"ArrayForm", R"(["a","t","m",17,"s","live",null,null,null,null])", 17},
                      PidCase{"UnknownKeyOutOfRange", "{" + kMinimalFields + R"(,"port":1e400})", 4242},
                      PidCase{"HalfWritten", std::string(kMinimalText.substr(0, 70)), std::nullopt},
                      PidCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordFile, NoRecordMeansNoPid) { EXPECT_EQ(read_listener_pid(dir_.path()), std::nullopt); }

TEST_F(RecordFile, BusyMarkReplacesOnlyThePid) {
  InfoJson record = full_record();
  // Now the record differs from full_record() in the pid alone, so marking it busy has to produce
  // kFullText to the byte.
  record.pid = std::uint32_t{4242};
  write_record(*serialize_info_json(record));
  // Shows that the pid could be read before the mark, so its absence afterwards comes from the
  // mark.
  ASSERT_EQ(read_listener_pid(dir_.path()), 4242u);

  mark_info_json_busy(info_path());
  EXPECT_EQ(record_text(), kFullText);
  EXPECT_EQ(read_listener_pid(dir_.path()), std::nullopt);
  // Marking again leaves the record as it is.
  mark_info_json_busy(info_path());
  EXPECT_EQ(record_text(), kFullText);
}

TEST_F(RecordFile, BusyMarkRewritesInTheWrittenForm) {
  // The mark parses the record and serializes it again instead of patching the text. That is why
  // the unknown port and the null entries disappear, the blanks go, and pid moves from near the
  // end to its place after mode.
  write_record("\n{\"port\": 8080, " + kOtherFields + R"(, "pid": 4242, "parent_pid": null, "cwd": null})");
  mark_info_json_busy(info_path());
  EXPECT_EQ(
      record_text(),
      R"({"vell_id":"agent-1","started":"2024-06-10 05:13:20 PDT","mode":"msg","pid":"BUSY","session_id":"s-1","state":"listener"})");
}

TEST_F(RecordFile, BusyMarkLeavesWhatItCannotReadAlone) {
  // A complete record with one stray character, an object without most of its required fields, and
  // an empty file. None of them parses, so each must keep its bytes; writing anything back would
  // destroy what was there.
  for (const std::string& text :
       {std::string(kMinimalText) + "x", std::string("{\"pid\":1}"), std::string()}) {
    write_record(text);
    mark_info_json_busy(info_path());
    EXPECT_EQ(record_text(), text);
  }
  // With no file there is nothing to mark, and the call must not create one.
  fs::remove(info_path());
  mark_info_json_busy(info_path());
  EXPECT_FALSE(platform::path_exists(info_path()));
}

// ---- Start-up ----

class StartupRecord : public RecordFile {
 protected:
  // Carries the same values as minimal_record(), so the written record can be compared with it.
  // Parent pid, live and psyche are left for the tests to set.
  static RecordStart start() {
    RecordStart start;
    start.agent_id = "agent-1";
    start.mode = "msg";
    start.pid = 4242;
    start.session_id = "s-1";
    return start;
  }
  // Hides a session id inherited from the surrounding environment; with one present, the case that
  // expects a newly generated id would get that value instead.
  ScopedEnv no_session_{"VELL_SESSION_ID", std::nullopt};
};

TEST_F(StartupRecord, PlainStartWritesSixKeys) {
  const InfoJson record = write_startup_info_json(start(), info_path());
  const std::string text = record_text();
  // The returned record has to be the one on disk, in exactly the serialized form, so callers can
  // use it without reading the file again.
  EXPECT_EQ(text, *serialize_info_json(record));
  EXPECT_TRUE(looks_like_stamp(record.started)) << record.started;
  InfoJson expected = minimal_record();
  // The time of writing cannot be known in advance, so it is taken over once its shape has been
  // checked; the remaining fields are compared with fixed values.
  expected.started = record.started;
  EXPECT_EQ(record, expected);
  EXPECT_EQ(text, R"({"vell_id":"agent-1","started":")" + record.started +
                      R"(","mode":"msg","pid":4242,"session_id":"s-1","state":"listener"})");
}

TEST_F(StartupRecord, ParentPidFollowsTheState) {
  RecordStart with_parent = start();
  with_parent.parent_pid = 77;
  const InfoJson record = write_startup_info_json(with_parent, info_path());
  EXPECT_EQ(record.parent_pid, 77u);
  // The parent pid closes the object, so a start that is not live adds no cwd behind it.
  EXPECT_TRUE(record_text().ends_with(R"("state":"listener","parent_pid":77})")) << record_text();
}

TEST_F(StartupRecord, LiveRecordsTheWorkingDirectory) {
  RecordStart live = start();
  live.live = true;
  const InfoJson record = write_startup_info_json(live, info_path());
  EXPECT_EQ(record.state, ListenerState::live);
  ASSERT_TRUE(record.cwd.has_value());
  // The directory is stored in its display form, which on Windows means forward slashes and no
  // extended prefix.
  EXPECT_EQ(*record.cwd, display_path(fs::current_path()));
  EXPECT_EQ(record.cwd->find('\\'), std::string::npos) << *record.cwd;
  EXPECT_FALSE(record.cwd->starts_with("//?/"));
  // The path is put into the expected JSON without escaping, so this check relies on a working
  // directory whose name has no quote or other character that JSON would escape.
  EXPECT_TRUE(record_text().ends_with(R"("state":"live","cwd":")" + *record.cwd + "\"}")) << record_text();
}

TEST_F(StartupRecord, PsycheWinsOverLiveAndHasNoDirectory) {
  RecordStart both = start();
  // With both flags set the state becomes psyche. The cwd goes by that resulting state and not by
  // the live flag, so it stays empty.
  both.live = true;
  both.psyche = true;
  const InfoJson record = write_startup_info_json(both, info_path());
  EXPECT_EQ(record.state, ListenerState::psyche);
  EXPECT_EQ(record.cwd, std::nullopt);
}

struct CarryCase {
  const char* name;
  std::optional<std::string> previous;  // nothing: no record at all
  ListenerState expected;
};
void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

// Combines the start-up fixture with a parameter: what an earlier run left on disk before a plain
// start, one with neither live nor psyche set, replaces it.
class StartupCarry : public StartupRecord, public ::testing::WithParamInterface<CarryCase> {};

TEST_P(StartupCarry, OnlyALivePreviousRecordKeepsTheListenerLive) {
  if (GetParam().previous) write_record(*GetParam().previous);
  const InfoJson record = write_startup_info_json(start(), info_path());
  EXPECT_EQ(record.state, GetParam().expected);
  // A live state that is carried over records the directory as well. The earlier record in these
  // cases has no cwd, so the value comes from the new start and not from the old file.
  EXPECT_EQ(record.cwd.has_value(), GetParam().expected == ListenerState::live);
  EXPECT_EQ(parse_info_json(record_text()), record);
}

// Gives every required field, so the record is readable whenever the state is a known name. "Live"
// is not one, which makes the whole record unreadable.
std::string previous_in_state(std::string_view state) {
  return R"({"vell_id":"old","started":"t","mode":"m","pid":"BUSY","session_id":"s","state":")" +
         std::string(state) + "\"}";
}

// Only a readable record in the live state has an effect. Psyche and working are not carried over,
// and a live record with one stray character behind it counts the same as no record.
INSTANTIATE_TEST_SUITE_P(
    Previous, StartupCarry,
    ::testing::Values(CarryCase{"Live", previous_in_state("live"), ListenerState::live},
                      CarryCase{"Psyche", previous_in_state("psyche"), ListenerState::listener},
                      CarryCase{"Working", previous_in_state("working"), ListenerState::listener},
                      CarryCase{"LiveButUnreadable", previous_in_state("live") + "x",
                                ListenerState::listener},
                      CarryCase{"LiveInOtherCase", previous_in_state("Live"), ListenerState::listener},
                      CarryCase{"None", std::nullopt, ListenerState::listener}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupRecord, LiveCarriesOverAcrossRestarts) {
  RecordStart live = start();
  live.live = true;
  (void)write_startup_info_json(live, info_path());
  // The second round reads what the first one wrote, not the start that had the live flag. It
  // passes only if the carried state is itself written back, so that it lasts over any number of
  // plain restarts.
  for (int restart = 0; restart < 2; ++restart) {
    const InfoJson record = write_startup_info_json(start(), info_path());
    EXPECT_EQ(record.state, ListenerState::live);
    EXPECT_TRUE(record.cwd.has_value());
  }
}

TEST_F(StartupRecord, SessionIdIsGivenThenFromTheEnvironmentThenNew) {
  EXPECT_EQ(startup_session_id("given"), "given");
  // An empty id still counts as given, so neither the environment nor a new id takes its place.
  EXPECT_EQ(startup_session_id(""), "");
  {
    ScopedEnv session("VELL_SESSION_ID", "from-env");
    EXPECT_EQ(startup_session_id("given"), "given");
    EXPECT_EQ(startup_session_id(std::nullopt), "from-env");
  }
  {
    ScopedEnv empty("VELL_SESSION_ID", "");
    // An empty variable is used as well, unlike the empty QUV_HOME, which counts as absent.
    EXPECT_EQ(startup_session_id(std::nullopt), "");
  }
  // Both inner scopes have ended and the fixture keeps the variable unset, so this id has to be
  // generated. It has the form of new_session_id(), a number, a hyphen and the process id.
  const std::string generated = startup_session_id(std::nullopt);
  const auto hyphen = generated.find('-');
  ASSERT_NE(hyphen, std::string::npos) << generated;
  EXPECT_EQ(generated.substr(hyphen + 1), std::to_string(platform::current_pid()));
  EXPECT_NE(startup_session_id(std::nullopt), generated);

  RecordStart unnamed = start();
  // start() names a session, and a given id wins over the environment, so it has to be taken out
  // before the variable can show.
  unnamed.session_id.reset();
  ScopedEnv session("VELL_SESSION_ID", "from-env");
  EXPECT_EQ(write_startup_info_json(unnamed, info_path()).session_id, "from-env");
}

using testing::stop_text;

TEST_F(StartupRecord, FailuresStopTheThread) {
  // The parent directory does not exist, and start-up does not create it, so the write itself
  // fails.
  const fs::path nowhere = dir_.path() / "missing" / "info.json";
  const std::string write_stop = stop_text([&] { (void)write_startup_info_json(start(), nowhere); });
  EXPECT_TRUE(write_stop.starts_with("Failed to write info.json: ")) << write_stop;
  EXPECT_GT(write_stop.size(), std::string_view("Failed to write info.json: ").size());

  RecordStart bad = start();
  // The byte 0xFF never occurs in UTF-8, so the record cannot be serialized although the target
  // directory is there.
  bad.agent_id = "agent-\xFF";
  const std::string serialize_stop = stop_text([&] { (void)write_startup_info_json(bad, info_path()); });
  EXPECT_TRUE(serialize_stop.starts_with("Failed to serialize info.json: ")) << serialize_stop;
  // The text is made before the file is touched, so a record that cannot be serialized leaves no
  // empty or partial info.json behind.
  EXPECT_FALSE(platform::path_exists(info_path()));
}

}  // namespace
}  // namespace vell
