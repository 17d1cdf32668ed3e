/*
 * Reads pass through get(), which logs name and value; unchanged() compares that log with the
 * present environment.
 */
#include "common/platform/env.hpp"

#include <algorithm>

namespace vell::platform {

std::optional<std::string> EnvReads::get(std::string_view name) {
  auto value = get_env(name);
  // Only a view of the name is kept, so its characters must outlive this object.
  read_.emplace_back(name, value);
  return value;
}

std::optional<std::string> EnvReads::non_empty(std::string_view name) {
  auto value = get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool EnvReads::unchanged() const {
  return std::ranges::all_of(read_, [](const auto& read) { return env_equals(read.first, read.second); });
}

}  // namespace vell::platform
