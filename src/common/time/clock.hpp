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

// How long from `now` until the whole second `epoch` begins: zero once it
// has begun, and never more than `limit`, however far ahead the epoch lies
// (the arithmetic saturates instead of overflowing). The clock before 1970
// stops the calling thread as above.
[[nodiscard]] std::chrono::nanoseconds until_second(std::int64_t epoch,
                                                    std::chrono::system_clock::time_point now,
                                                    std::chrono::nanoseconds limit);

}  // namespace vell
