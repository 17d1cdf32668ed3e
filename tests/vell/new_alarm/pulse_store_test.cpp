/*
 * Exercises an agent's pulse file on disk and the parser behind it. The fixture tests put raw text
 * or added alarms into one file under a temporary home, then compare either its exact bytes or the
 * entries that load_pulse_cache returns; the PulseText tests call the parser on strings alone. Two
 * kinds of damage are kept apart throughout: an element that cannot be read as an alarm costs only
 * itself, while text that is not a JSON array gives no entries, and the next add or rewrite
 * replaces it.
 */
#include "vell/new_alarm/pulse_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/fs.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class PulseStore : public ::testing::Test {
 protected:
  // Must stay declared before path: members are initialised in declaration order, and
  // pulse_file_path has to see the temporary home.
  testing::ScopedTempHome home;
  fs::path path = pulse_file_path("a");
};

// The whole file is compared, so the missing line feed after the closing bracket and the purpose
// that repeats the message are both part of the layout.
TEST_F(PulseStore, AddAlarmWritesTheSevenLineLayout) {
  add_alarm("a", 1718021600, "mid-iter-fire-me");
  EXPECT_EQ(read_text(path),
            "[\n"
            "  {\n"
            "    \"epoch\": 1718021600,\n"
            "    \"message\": \"mid-iter-fire-me\",\n"
            "    \"purpose\": \"mid-iter-fire-me\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(path, home.home() / "pulses" / "a.json");
  EXPECT_FALSE(fs::exists(home.home() / "pulses" / "a.json.tmp"));
}

TEST_F(PulseStore, AddAlarmAppendsAndKeepsEarlierTextUnchanged) {
  add_alarm("a", 1, "one");
  add_alarm("a", 2, "two");
  const std::string two = read_text(path);
  add_alarm("a", 3, "three");
  const std::string three = read_text(path);
  ASSERT_EQ(two.back(), ']');
  // The two characters cut off are the line feed and the closing bracket. What is left ends with
  // the brace of the second alarm, and the longer file must begin with exactly those bytes before
  // it goes on with a comma.
  EXPECT_EQ(three.substr(0, two.size() - 2), two.substr(0, two.size() - 2));
  const auto loaded = load_pulse_cache(path).entries;
  EXPECT_EQ(loaded, (std::vector<PulseEntry>{{1, "one"}, {2, "two"}, {3, "three"}}));
}

TEST_F(PulseStore, AddAlarmCarriesUnknownElementsOverAndWritePulseFileDropsThem) {
  // The compact input comes back in the indented layout, but values, key order and the spelling
  // 5.0 are kept.
  write_text(
      path,
      R"([3, {"z": 1, "a": [true, null]}, {"message": "b", "epoch": 5.0}, {"epoch": 7, "message": "m", "extra": "x"}])");
  add_alarm("a", 9, "new");
  EXPECT_EQ(read_text(path),
            "[\n  3,\n  {\n    \"z\": 1,\n    \"a\": [\n      true,\n      null\n    ]\n  },\n"
            "  {\n    \"message\": \"b\",\n    \"epoch\": 5.0\n  },\n"
            "  {\n    \"epoch\": 7,\n    \"message\": \"m\",\n    \"extra\": \"x\"\n  },\n"
            "  {\n    \"epoch\": 9,\n    \"message\": \"new\",\n    \"purpose\": \"new\"\n  }\n]");

  const auto cache = load_pulse_cache(path);
  // The number, the object without an epoch and the alarm with epoch 5.0 give no entry. A rewrite
  // from entries is therefore lossy: it drops those elements and also the extra and purpose keys
  // of the alarms it keeps.
  EXPECT_EQ(cache.entries, (std::vector<PulseEntry>{{7, "m"}, {9, "new"}}));
  write_pulse_file(path, cache.entries);
  EXPECT_EQ(read_text(path),
            "[\n  {\n    \"epoch\": 7,\n    \"message\": \"m\"\n  },\n"
            "  {\n    \"epoch\": 9,\n    \"message\": \"new\"\n  }\n]");
}

TEST_F(PulseStore, AddAlarmReplacesWhatIsNotAPulseArray) {
  // Each round overwrites the file that the round before left valid, so exactly one alarm is
  // expected every time.
  for (const std::string bad : {"not json", "{\"epoch\": 1}", "\xEF\xBB\xBF[]", "[] trailing", "[\xFF]"}) {
    write_text(path, bad);
    add_alarm("a", 4, "x");
    EXPECT_EQ(load_pulse_cache(path).entries, (std::vector<PulseEntry>{{4, "x"}})) << bad;
  }
}

TEST_F(PulseStore, LoadKeepsOnlyWellFormedAlarms) {
  // 5.0 equals 5 as a number but is skipped: an epoch has to be written as an integer.
  write_text(
      path,
      R"([{"epoch": 5, "message": "a"}, {"epoch": 5.0, "message": "b"}, {"epoch": 5, "message": 7}, 3])");
  EXPECT_EQ(load_pulse_cache(path).entries, (std::vector<PulseEntry>{{5, "a"}}));

  // Both ends of the 64-bit range are kept, and one step beyond either end is skipped, not wrapped
  // round or clamped to the nearest value.
  write_text(path, R"([{"epoch": -3, "message": "neg"}, {"epoch": 9223372036854775807, "message": "max"},
    {"epoch": -9223372036854775808, "message": "min"}, {"epoch": 9223372036854775808, "message": "over"},
    {"epoch": -9223372036854775809, "message": "under"}, {"epoch": 1e3, "message": "exp"},
    {"epoch": "5", "message": "text"}, {"message": "no epoch"}, {"epoch": 1}])");
  EXPECT_EQ(load_pulse_cache(path).entries,
            (std::vector<PulseEntry>{{-3, "neg"}, {INT64_MAX, "max"}, {INT64_MIN, "min"}}));
}

// Numbers beyond a double's range and strings with an unpaired surrogate
// escape are JSON all the same: they affect only the element that holds them.
TEST_F(PulseStore, AnUnreadableNumberOrStringSkipsOnlyItsElement) {
  struct Case {
    const char* what;
    std::string element;
    std::vector<PulseEntry> kept;  // besides the due alarm before it
  };
  // 400 nines exceed a double's largest value, about 1.8e308, without any exponent, so a plain run
  // of digits overflows just as 1e400 does.
  const std::string huge(400, '9');
  const Case cases[] = {
      {"number too large", "1e400", {}},
      {"number too small", "-1e400", {}},
      {"lone low surrogate", R"("\udc00")", {}},
      {"high surrogate without its pair", R"("\ud800\u0041")", {}},
      {"epoch too large", R"({"epoch": 1e400, "message": "x"})", {}},
      {"epoch of 400 digits", R"({"epoch": )" + huge + R"(, "message": "x"})", {}},
      {"message not text", R"({"epoch": 2, "message": "\udc00"})", {}},
      {"unknown key's value", R"({"epoch": 2, "message": "ok", "x": -1e400})", {{2, "ok"}}},
      {"unknown key itself", R"({"\udfff": 1, "epoch": 2, "message": "ok"})", {{2, "ok"}}},
      {"deep inside an unknown key",
       R"({"epoch": 2, "x": [{"y": ["\ud83d", 1E+999]}], "message": "ok"})",
       {{2, "ok"}}},
      {"a proper pair", R"({"epoch": 2, "message": "\ud83d\ude00"})", {{2, "\xF0\x9F\x98\x80"}}},
  };
  for (const auto& c : cases) {
    // The odd element stands between two good alarms: the first shows that what was read before it
    // survives, the last that reading resumes at the right place after it.
    write_text(path,
               R"([{"epoch": 1, "message": "due"}, )" + c.element + R"(, {"epoch": 3, "message": "last"}])");
    std::vector<PulseEntry> expected{{1, "due"}};
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    expected.push_back({3, "last"});
    EXPECT_EQ(load_pulse_cache(path).entries, expected) << c.what;
  }
}

TEST_F(PulseStore, AddAlarmCarriesElementsWithUnreadableTokensOverAsTheyStood) {
  // As add_alarm writes, and compact: either way the element's own text is kept.
  const std::string pretty_odd = "{\n    \"epoch\": 1e400,\n    \"message\": \"\\udc00\"\n  }";
  // The string holding brackets, a comma, a brace and an escaped quote has the very characters
  // that could end an element, so a search for the end that ignored strings would cut the text
  // short.
  const std::string compact_odd = R"({"epoch":2,"message":"ok","x":[-1e400,"\ud800",["],}\""]]})";
  write_text(path, "[\n  1e400,\n  {\n    \"epoch\": 1,\n    \"message\": \"due\"\n  },\n  " + pretty_odd +
                       ",\n  " + compact_odd + "\n]");
  add_alarm("a", 9, "new");
  // Unlike readable compact elements, which add_alarm lays out anew, compact_odd stays on its one
  // line.
  EXPECT_EQ(read_text(path),
            "[\n  1e400,\n  {\n    \"epoch\": 1,\n    \"message\": \"due\"\n  },\n  " + pretty_odd + ",\n  " +
                compact_odd +
                ",\n  {\n    \"epoch\": 9,\n    \"message\": \"new\",\n    \"purpose\": \"new\"\n  }\n]");
  // pretty_odd is carried in the file but gives no entry, as its epoch and message are the
  // unreadable parts. In compact_odd they sit under the unknown key x, so {2, "ok"} counts.
  EXPECT_EQ(load_pulse_cache(path).entries, (std::vector<PulseEntry>{{1, "due"}, {2, "ok"}, {9, "new"}}));
}

TEST_F(PulseStore, LoadRecordsTheStampOnlyForAnExistingFile) {
  const auto missing = load_pulse_cache(path);
  EXPECT_TRUE(missing.entries.empty());
  // Both a missing file and one holding [] give no entries; only the stamp tells them apart.
  EXPECT_FALSE(missing.mtime);
  write_text(path, "[]");
  const auto empty = load_pulse_cache(path);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.mtime, platform::file_stamp(path));
  write_text(path, "garbage");
  EXPECT_TRUE(load_pulse_cache(path).mtime) << "an unparsable file still has a stamp";
}

TEST(PulseText, AcceptsOnlyJsonWhiteSpaceAroundTheArray) {
  struct Case {
    std::string text;
    bool parses;
  };
  // Strings with a NUL are built with an explicit length, since a bare literal would end at the
  // NUL. The later rows pair unreadable tokens with broken syntax, so that tolerance for such a
  // token does not spread to the text around it.
  const Case cases[] = {
      {"[]", true},
      {" \t\r\n[]\r\n\t ", true},
      {"\xEF\xBB\xBF[]", false},
      {"\f[]", false},
      {"[]\v", false},
      {"[] []", false},
      {"[]x", false},
      // The JSON parser alone would stop at the NUL and take the array.
      {std::string("[]\0x", 4), false},
      {std::string("[1]\0", 4), false},
      {"", false},
      {"{}", false},
      {"5", false},
      {"[1,]", false},
      // Such a string is skipped as an element, but it does not make the text unreadable.
      {"[\"\\ud800\"]", true},
      // Text that is not JSON stays unreadable whatever it holds.
      {"[1e400,]", false},
      {"[1e400 1]", false},
      {"[01e400]", false},
      {"[1e400.5]", false},
      {"[-]", false},
      {"[\"\\udc00]", false},
      {"[\"\\udc00\\x\"]", false},
      {"[\"\\udc00\t\"]", false},
      {"[\"\\udc00\": 1]", false},
      {"{\"\\udc00\": 1e400}", false},
      {"1e400", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pulse_entries(c.text).has_value(), c.parses) << c.text;
}

TEST(PulseText, RefusesNestingOf128Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 levels are the deepest accepted. The run of 100000 has to be refused without exhausting
  // the stack, which one recursive call per level could do.
  EXPECT_TRUE(parse_pulse_entries(nested(127)));
  EXPECT_FALSE(parse_pulse_entries(nested(128)));
  EXPECT_FALSE(parse_pulse_entries(nested(100000)));
  // The outer bracket and 126 more make 127 arrays, which alone would pass; the object inside is
  // level 128.
  const std::string objects = "[" + std::string(126, '[') + "{\"a\": 1}" + std::string(126, ']') + "]";
  EXPECT_FALSE(parse_pulse_entries(objects)) << "objects count as levels too";
  EXPECT_TRUE(parse_pulse_entries("[\"" + std::string(500, '[') + "\"]"))
      << "brackets in strings do not nest";
  // The escaped quote does not end the string, so the brackets after it are still text.
  EXPECT_TRUE(parse_pulse_entries("[\"\\\"[[\"]"));
}

TEST_F(PulseStore, WritePulseFileLayoutAndEscapes) {
  write_pulse_file(path, {});
  EXPECT_EQ(read_text(path), "[]");
  write_pulse_file(path,
                   std::vector<PulseEntry>{{-1, "q\"b\\\b\t\n\f\r\x01\x1F\x7F caf\xC3\xA9 \xE2\x9C\x93"}});
  EXPECT_EQ(read_text(path),
            "[\n  {\n    \"epoch\": -1,\n    \"message\": \"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7F "
            "caf\xC3\xA9 "
            "\xE2\x9C\x93\"\n  }\n]");
  EXPECT_FALSE(fs::exists(home.home() / "pulses" / "a.json.tmp"));
  EXPECT_EQ(load_pulse_cache(path).entries.at(0).message,
            "q\"b\\\b\t\n\f\r\x01\x1F\x7F caf\xC3\xA9 \xE2\x9C\x93");
}

TEST_F(PulseStore, WritePulseFileWithoutParentWritesInTheCurrentDirectory) {
  const fs::path before = fs::current_path();
  // The current directory belongs to the whole process, so it is put back before anything is
  // checked, and the file is then read by its full path.
  fs::current_path(home.root());
  write_pulse_file("bare.json", std::vector<PulseEntry>{{1, "x"}});
  fs::current_path(before);
  EXPECT_EQ(load_pulse_cache(home.root() / "bare.json").entries, (std::vector<PulseEntry>{{1, "x"}}));
  EXPECT_FALSE(fs::exists(home.root() / "bare.json.tmp"));
}

TEST_F(PulseStore, RemoveFiredEntriesKeepsAlarmsAddedSinceTheLoad) {
  add_alarm("a", 1, "due");
  add_alarm("a", 100, "later");
  const auto cache = load_pulse_cache(path);
  add_alarm("a", 50, "added meanwhile");
  add_alarm("a", 1, "due");  // the same alarm again: only one copy fired
  const std::vector<PulseEntry> fired{{1, "due"}};
  // The file holds due, later, added meanwhile, due at this point. One fired entry removes one
  // match, the first, which leaves the second due at the end. The third argument lists only later,
  // so the longer result shows that the file was read again.
  const auto rewrite = remove_fired_entries(path, fired, {{100, "later"}});
  const std::vector<PulseEntry> expected{{100, "later"}, {50, "added meanwhile"}, {1, "due"}};
  EXPECT_EQ(rewrite.entries, expected);
  EXPECT_EQ(load_pulse_cache(path).entries, expected);
  EXPECT_EQ(rewrite.mtime, platform::file_stamp(path));
  EXPECT_NE(rewrite.mtime, cache.mtime);
}

TEST_F(PulseStore, RemoveFiredEntriesFallsBackToTheCallersListWhenTheFileIsUnreadable) {
  write_text(path, "not json");
  // With no readable array to remove from, the caller's list becomes both the result and the
  // file's new content.
  const auto rewrite = remove_fired_entries(path, std::vector<PulseEntry>{{1, "due"}}, {{7, "kept"}});
  EXPECT_EQ(rewrite.entries, (std::vector<PulseEntry>{{7, "kept"}}));
  EXPECT_EQ(load_pulse_cache(path).entries, rewrite.entries);
  // A missing file is treated in the same way, and an empty list still creates a file, holding [].
  fs::remove(path);
  EXPECT_TRUE(remove_fired_entries(path, std::vector<PulseEntry>{{1, "due"}}, {}).entries.empty());
  EXPECT_EQ(read_text(path), "[]");
}

TEST(AddAlarm, RefusedIdsWriteNothingAnywhere) {
  testing::ScopedTempHome home;
  const fs::path root = home.root();
  for (const char* id : {"", ".", "..", "../escape", "a/b", "a\\b", "x\ny"}) {
    add_alarm(id, 1, "x");
  }
  // The length is given because a plain literal would end at the NUL and pass the ordinary id
  // "nul".
  add_alarm(std::string("nul\0byte", 8), 1, "x");
  std::vector<fs::path> written;
  // The whole root is searched, not just the pulses directory, since an id with ".." would land
  // outside it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) written.push_back(entry.path());
  // The message after the check is evaluated only on failure, so front() is not reached while
  // written is empty.
  EXPECT_TRUE(written.empty()) << written.front();
  EXPECT_FALSE(fs::exists(root.parent_path() / "escape.json"));
}

}  // namespace
}  // namespace vell
