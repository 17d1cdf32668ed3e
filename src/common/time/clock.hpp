#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace vell {

// Wall-clock whole seconds since the Unix epoch. A clock before 1970 stops
// the calling thread with "System clock before UNIX epoch".
[[nodiscard]] std::uint64_t now_secs();

// The same for a given reading of the clock.
[[nodiscard]] std::uint64_t secs_since_epoch(std::chrono::system_clock::time_point instant);

// Nanoseconds since the Unix epoch as an unsigned 128-bit count; the clock
// before 1970 stops the calling thread as above.
[[nodiscard]] unsigned __int128 nanos_since_epoch(std::chrono::system_clock::time_point instant);

// How long from `now` until the whole second `epoch` begins: zero once it
// has begun, and never more than `limit`, however far ahead the epoch lies
// (the arithmetic saturates instead of overflowing). The clock before 1970
// stops the calling thread as above.
[[nodiscard]] std::chrono::nanoseconds until_second(std::int64_t epoch,
                                                    std::chrono::system_clock::time_point now,
                                                    std::chrono::nanoseconds limit);

// `base` moved on by `count` units of `Unit` (seconds, milliseconds...), or
// the clock's last instant when the sum lies beyond it. Counts from outside
// (an alarm's epoch, a trigger, an interval, a timeout) go through here, so
// that one too large for the clock means "never" instead of wrapping into
// the past.
template <typename Unit, typename TimePoint>
[[nodiscard]] TimePoint saturating_add(TimePoint base, std::uint64_t count) {
  using Duration = typename TimePoint::duration;
  using Ticks = std::ratio_divide<typename Unit::period, typename Duration::period>;
  static_assert(Ticks::den == 1, "the unit must be a whole number of clock ticks");
  const auto from = static_cast<std::uint64_t>(base.time_since_epoch().count());
  const auto last = static_cast<std::uint64_t>(TimePoint::max().time_since_epoch().count());
  const std::uint64_t headroom = last - from;  // modulo 2^64, exact for any base
  if (count > headroom / static_cast<std::uint64_t>(Ticks::num)) return TimePoint::max();
  const std::uint64_t ticks = from + count * static_cast<std::uint64_t>(Ticks::num);
  return TimePoint(Duration(static_cast<typename Duration::rep>(ticks)));
}

}  // namespace vell
