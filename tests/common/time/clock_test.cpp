#include "common/time/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace vell {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

std::chrono::system_clock::time_point at(std::int64_t seconds, nanoseconds fraction = 0ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                      fraction));
}

// The wait for an alarm ends when its second begins, fractions of the
// current second counted, and saturates at the limit instead of overflowing.
TEST(UntilSecond, EndsWhenTheDueSecondBegins) {
  constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t epoch;
    std::chrono::system_clock::time_point now;
    nanoseconds limit;
    nanoseconds expected;
  } cases[] = {
      {1'000, at(999, 250ms), 500ms, 500ms},        // due later than the limit
      {1'000, at(999, 750ms), 500ms, 250ms},        // due within the limit: the rest of this second
      {1'000, at(999, 999'999'999ns), 500ms, 1ns},  // the last nanosecond before it
      {1'000, at(999), 5s, 1s},                     // at a whole second
      {1'002, at(999, 400ms), 5s, 2600ms},          // seconds ahead
      {1'000, at(1'000), 500ms, 0ns},               // its second has begun
      {1'000, at(1'000, 300ms), 500ms, 0ns},        // within its second
      {999, at(1'000, 300ms), 500ms, 0ns},          // overdue
      {0, at(1'000), 500ms, 0ns},                   // the epoch itself
      {-5, at(1'000), 500ms, 0ns},                  // before the epoch
      {kFar, at(1'000), 500ms, 500ms},              // far beyond any clock: saturates
      {kFar, at(1'000), nanoseconds::max(), nanoseconds::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(until_second(c.epoch, c.now, c.limit), c.expected)
        << "epoch " << c.epoch << ", now " << c.now.time_since_epoch().count() << ", limit "
        << c.limit.count();
  }
}

}  // namespace
}  // namespace vell
