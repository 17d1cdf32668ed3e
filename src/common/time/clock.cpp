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

std::uint64_t now_secs() { return secs_since_epoch(std::chrono::system_clock::now()); }

}  // namespace vell
