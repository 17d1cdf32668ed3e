/*
 * Turns system clock readings into counts since the Unix epoch and measures the wait until a given
 * second. Readings before the epoch end in before_epoch, which does not return, so the unsigned
 * casts after each check see no negative value.
 */
#include "common/time/clock.hpp"

#include <fmt/format.h>

#include "common/fatal.hpp"

namespace vell {

namespace {

constexpr const char* kBeforeEpoch = "System clock before UNIX epoch";

[[noreturn]] void before_epoch(std::chrono::system_clock::duration since_epoch) {
  const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(-since_epoch);
  stop_thread(kBeforeEpoch, fmt::format("the clock reads {} ns before 1970-01-01T00:00:00Z", behind.count()));
}

}  // namespace

std::uint64_t secs_since_epoch(std::chrono::system_clock::time_point instant) {
  const auto since_epoch = instant.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) before_epoch(since_epoch);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

unsigned __int128 nanos_since_epoch(std::chrono::system_clock::time_point instant) {
  const auto since_epoch = instant.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) before_epoch(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return static_cast<unsigned __int128>(nanos);
}

std::chrono::nanoseconds until_second(std::int64_t epoch, std::chrono::system_clock::time_point now,
                                      std::chrono::nanoseconds limit) {
  // Comes before the early return, so a clock before 1970 stops the thread even when the answer
  // would be zero.
  const unsigned __int128 from = nanos_since_epoch(now);
  // Negative values must leave here: cast to unsigned below, they would become huge.
  if (epoch <= 0 || limit <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  // An int64 count of seconds times 10^9 fits in 128 bits.
  const unsigned __int128 to = static_cast<unsigned __int128>(epoch) * 1'000'000'000u;
  if (to <= from) return std::chrono::nanoseconds::zero();
  const unsigned __int128 left = to - from;
  // Compared in 128 bits before narrowing: what is left below `limit` is sure to fit the int64
  // cast.
  if (left >= static_cast<unsigned __int128>(limit.count())) return limit;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(left));
}

std::uint64_t now_secs() { return secs_since_epoch(std::chrono::system_clock::now()); }

}  // namespace vell
