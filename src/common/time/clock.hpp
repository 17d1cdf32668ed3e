#pragma once

#include <chrono>
#include <cstdint>

namespace vell {

// Wall-clock whole seconds since the Unix epoch. A clock before 1970 stops
// the calling thread with "System clock before UNIX epoch".
[[nodiscard]] std::uint64_t now_secs();

// The same for a given reading of the clock.
[[nodiscard]] std::uint64_t secs_since_epoch(std::chrono::system_clock::time_point instant);

// Nanoseconds since the Unix epoch as an unsigned 128-bit count; the clock
// before 1970 stops the calling thread as above.
[[nodiscard]] unsigned __int128 nanos_since_epoch(std::chrono::system_clock::time_point instant);

}  // namespace vell
