#include "common/platform/env.hpp"

#include <gtest/gtest.h>

namespace vell::platform {
namespace {

TEST(Environment, SetGetAndUnsetRoundTripUtf8) {
  const std::string name = "VELL_ENV_TEST_VARIABLE";
  ASSERT_TRUE(set_env(name, "h\xC3\xA9llo w\xE2\x9C\x93rld"));
  EXPECT_EQ(get_env(name), "h\xC3\xA9llo w\xE2\x9C\x93rld");
  ASSERT_TRUE(set_env(name, "second"));
  EXPECT_EQ(get_env(name), "second");
  ASSERT_TRUE(unset_env(name));
  EXPECT_EQ(get_env(name), std::nullopt);
  EXPECT_TRUE(unset_env(name)) << "removing an absent variable is not a failure";
}

// env_equals must answer exactly as comparing get_env's result would, for
// variables absent, empty, valid and (where the system allows one) not
// Unicode, against each value get_env can give.
TEST(Environment, EqualsAnswersAsGetWould) {
  const std::string name = "VELL_ENV_TEST_EQUALS";
  const std::optional<std::string> states[] = {std::nullopt, "", "abc", "ab\xFF"};
  const std::optional<std::string> compared[] = {std::nullopt, "", "abc", "ab", "abcd"};
  for (const auto& state : states) {
    if (state ? !set_env(name, *state) : !unset_env(name)) continue;  // Windows refuses invalid text
    for (const auto& value : compared) {
      EXPECT_EQ(env_equals(name, value), get_env(name) == value)
          << "variable " << state.value_or("(absent)") << ", compared with " << value.value_or("(absent)");
    }
  }
  EXPECT_TRUE(unset_env(name));
}

}  // namespace
}  // namespace vell::platform
