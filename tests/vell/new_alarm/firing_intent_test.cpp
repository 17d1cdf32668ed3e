// The intent file holds what a firing was about to store, and reads back as it was written.

#include "vell/new_alarm/firing_intent.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/platform/fs.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// Both cases go to the same path, so the second write also has to replace the first one's content
// entirely: an alarm left over from the first would fail the size check.
TEST(FiringIntentFile, ReadsBackWhatWasWrittenWhateverTheTextsHold) {
  testing::ScopedTempDir dir;
  const fs::path path = dir.path() / "a.json.firing";
  // The first digest has a leading zero digit and the second exceeds the signed 64-bit range, so
  // lost padding or a signed conversion would show. The body with a NUL gives its length, 12,
  // because a plain literal would end at the NUL. The last case leaves every optional empty and
  // has no alarms.
  const FiringIntent cases[] = {
      {.spool_after = 41,
       .before = PulsePrefix{.count = 3, .digest = 0x0123456789abcdefULL},
       .after = PulsePrefix{.count = 1, .digest = 0xffffffffffffffffULL},
       .alarms = {{.entry = {1767225600, "quote \" backslash \\ slash /"},
                   .body = "TIMED PULSE (target=x; fired=y): quote \" backslash \\"},
                  {.entry = {-5, "controls \n\r\t\b\f \x01\x1f and \x7f"},
                   .body = std::string("nul \0 inside", 12)},
                  {.entry = {0, "non-ASCII: h\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
                   .body = std::nullopt}}},
      {.spool_after = std::nullopt, .before = std::nullopt, .after = PulsePrefix{}, .alarms = {}},
  };
  for (const FiringIntent& written : cases) {
    SCOPED_TRACE(written.alarms.size());
    ASSERT_TRUE(write_intent(path, written));
    const auto read = read_intent(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->spool_after, written.spool_after);
    EXPECT_EQ(read->before, written.before);
    EXPECT_EQ(read->after, written.after);
    // Stops the test on a mismatch, since the loop indexes the alarms read by the count written.
    ASSERT_EQ(read->alarms.size(), written.alarms.size());
    for (std::size_t i = 0; i < written.alarms.size(); ++i) {
      EXPECT_EQ(read->alarms[i].entry, written.alarms[i].entry);
      // Compares optionals, so an absent body read back as an empty string fails.
      EXPECT_EQ(read->alarms[i].body, written.alarms[i].body);
    }
    EXPECT_FALSE(platform::path_exists(fs::path(path.string() + ".tmp")));
  }
}

// A text that is not UTF-8 cannot be written as JSON: no intent, and no
// half-written one either.
TEST(FiringIntentFile, IsNotWrittenForATextThatIsNotUtf8) {
  testing::ScopedTempDir dir;
  const fs::path path = dir.path() / "a.json.firing";
  // The byte 0xff never occurs in UTF-8; everything else here is writable, so the message alone
  // causes the refusal.
  const FiringIntent intent{.spool_after = 1,
                            .before = std::nullopt,
                            .after = PulsePrefix{},
                            .alarms = {{.entry = {1, "bad \xff byte"}, .body = "b"}}};
  EXPECT_FALSE(write_intent(path, intent));
  EXPECT_FALSE(platform::path_exists(path));
  EXPECT_FALSE(platform::path_exists(fs::path(path.string() + ".tmp")));
}

}  // namespace
}  // namespace vell
