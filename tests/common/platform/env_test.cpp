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

}  // namespace
}  // namespace vell::platform
