#include "common/platform/local_zone.hpp"

namespace vell::platform {

// The system keeps the active zone itself; each conversion reads it.
LocalZone::LocalZone() = default;

std::optional<CivilTime> LocalZone::at(std::int64_t epoch_seconds) const {
  return local_time_at(epoch_seconds);
}

}  // namespace vell::platform
