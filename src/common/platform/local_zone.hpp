#pragma once
// The local time zone as it stands at one moment, for rendering many
// instants at once.

#include <cstdint>
#include <optional>

#include "common/platform/time_zone.hpp"

namespace vell::platform {

class LocalZone {
 public:
  // Looks at the system's zone now (a changed TZ or zone file counts from here on).
  LocalZone();
  // What local_time_at gives for that instant with the zone as it stood when
  // this was made, without asking the system about its zone again.
  [[nodiscard]] std::optional<CivilTime> at(std::int64_t epoch_seconds) const;
};

}  // namespace vell::platform
