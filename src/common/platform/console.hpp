#pragma once
// The two output streams of the process.

#include <mutex>
#include <string_view>

namespace vell::platform {

enum class Stream { output, error };

// Writes `bytes` to the stream as one unit: lines written by different
// threads never interleave, and nothing stays buffered in the process once
// the call returns (also when the stream is a pipe). False when the stream
// did not take all of it (closed, or a pipe whose reader has gone).
bool write_stream(Stream stream, std::string_view bytes);

namespace detail {
// Held by write_stream for the whole of each write.
std::mutex& stream_mutex(Stream stream);
}  // namespace detail

}  // namespace vell::platform
