#include "common/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

// Each sequence, valid or not, placed after ASCII runs of every length
// around the eight-byte steps that ASCII is checked in, and with ASCII
// after it: the verdict is the sequence's own wherever it stands.
TEST(Utf8, ASequenceIsJudgedTheSameWhereverItStands) {
  struct Sequence {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Sequence sequences[] = {
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x9c\x93", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"lead without continuation", "\xc3", false},
      {"overlong", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above the last code point", "\xf4\x90\x80\x80", false},
      {"invalid byte", "\xff", false},
  };
  for (const Sequence& sequence : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
        const std::string text = std::string(before, 'a') + sequence.bytes + std::string(after, 'b');
        EXPECT_EQ(valid_utf8(text), sequence.valid)
            << sequence.name << " after " << before << ", before " << after;
      }
    }
  }
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8(std::string(40, '\0')));
}

}  // namespace
}  // namespace vell
