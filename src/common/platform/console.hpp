#pragma once
// The two output streams of the process.

#include <string_view>

namespace vell::platform {

enum class Stream { output, error };

// Writes `bytes` to the stream as one unit: lines written by different
// threads never interleave, and nothing stays buffered in the process once
// the call returns (also when the stream is a pipe). Failures are ignored.
void write_stream(Stream stream, std::string_view bytes);

}  // namespace vell::platform
