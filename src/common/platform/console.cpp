#include "common/platform/console.hpp"

#include <mutex>

namespace vell::platform::detail {

// One lock per stream: a line may go out in several system writes (a pipe
// that is nearly full, a signal, a long console line), and no other
// thread's line may slip in between.
std::mutex& stream_mutex(Stream stream) {
  static std::mutex output;
  static std::mutex error;
  return stream == Stream::output ? output : error;
}

}  // namespace vell::platform::detail
