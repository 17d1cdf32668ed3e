#include "common/platform/local_zone.hpp"
#include "common/platform/time_zone.hpp"

namespace vell::platform {

// localtime_r need not look at TZ again; a fresh LocalZone runs tzset, so
// that a changed zone counts.
std::optional<CivilTime> local_time_at(std::int64_t epoch_seconds) { return LocalZone{}.at(epoch_seconds); }

}  // namespace vell::platform
