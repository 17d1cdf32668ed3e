/*
 * Runs one table of ids through valid_agent_id under both the POSIX and the Windows file name
 * rules, so a row states two verdicts. No row is valid on Windows alone: where the verdicts
 * differ, Windows is the stricter side, as with device names and trailing dots.
 */
#include "common/vellery/agent_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

TEST(ValidAgentId, RefusesIdsThatCannotBeOnePathComponent) {
  struct Case {
    std::string id;
    bool posix;
    bool windows;
  };
  // The explicit length 3 in the row with a NUL keeps that byte and the b behind it; built from
  // the literal alone the id would be just "a" and pass.
  const Case cases[] = {
      {"mid-iter-123-456", true, true},
      {"a", true, true},
      {"caf\xC3\xA9", true, true},
      {"a.b", true, true},
      {"...", true, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"../x", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\nb", false, false},
      {"a\tb", false, false},
      {"a\x7F", false, false},
      {"a\xC2\x85", false, false},  // U+0085, a C1 control
      {"\xFF", false, false},       // not UTF-8
      {"a:b", true, false},
      {"a*", true, false},
      {"a?", true, false},
      {"a\"b", true, false},
      {"<a>", true, false},
      {"a|b", true, false},
      {"trailing.", true, false},
      {"trailing ", true, false},
      {"CON", true, false},
      {"nul.txt", true, false},
      {"Com1", true, false},
      {"lpt9.json", true, false},
      {"COM", true, true},
      {"console", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_agent_id(c.id, FileNameRules::posix), c.posix) << "posix: " << c.id;
    EXPECT_EQ(valid_agent_id(c.id, FileNameRules::windows), c.windows) << "windows: " << c.id;
  }
}

}  // namespace
}  // namespace vell
