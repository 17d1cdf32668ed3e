/*
 * Formats the full text before throwing, so a handler needs only ThreadStop::text.
 */
#include "common/fatal.hpp"

#include <fmt/format.h>

namespace vell {

void stop_thread(std::string_view message, std::string_view description) {
  throw ThreadStop{fmt::format("{}: {}", message, description)};
}

}  // namespace vell
