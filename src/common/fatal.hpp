#pragma once
// Set-up steps without which a listener cannot work (its home directories,
// its record, the clock) stop the calling thread instead of returning a
// value. They throw a ThreadStop, which unwinds to the thread's entry point;
// there the text is reported and the thread ends. ThreadStop deliberately
// derives from nothing, so that handlers for library exceptions never
// swallow it.

#include <string>
#include <string_view>

namespace vell {

struct ThreadStop {
  std::string text;  // the fixed message, ": " and the error's description
};

// Stops the calling thread with "{message}: {description}".
[[noreturn]] void stop_thread(std::string_view message, std::string_view description);

}  // namespace vell
