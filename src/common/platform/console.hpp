#pragma once
// The two output streams of the process.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace vell::platform {

enum class Stream { output, error };

// Writes `bytes` to the stream as one unit: lines written by different
// threads never interleave, and nothing stays buffered in the process once
// the call returns (also when the stream is a pipe). False when the stream
// did not take all of it (closed, or a pipe whose reader has gone).
bool write_stream(Stream stream, std::string_view bytes);

// The whole of standard input as bytes, unchanged (no line-end translation),
// or the system's message when reading fails.
[[nodiscard]] std::expected<std::string, std::string> read_standard_input();

// True when standard input is an interactive terminal (a console on Windows).
[[nodiscard]] bool standard_input_is_terminal();

namespace detail {
// Held by write_stream for the whole of each write.
std::mutex& stream_mutex(Stream stream);
}  // namespace detail

}  // namespace vell::platform
