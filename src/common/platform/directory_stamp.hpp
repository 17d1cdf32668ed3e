#pragma once
// What one look at a directory tells about the names in it, for a caller
// that looks for the same few names there in every pass of a loop and
// finds them missing nearly always.
//
// A name is added to a directory, taken out of it or renamed in it only
// with the directory's modification and status change times set to the
// moment of the change; the status change time also moves with the
// directory's owner and rights, and no user can set it back. So while the
// directory at the path is the same one with the same two times, its
// names are what they were, as far as a look at a name that is not a link
// can tell. Times are coarse on some file systems (and the clock behind
// them moves in ticks on all): a change in the same tick as the last one
// leaves the times as they were, so the times count only once they are
// older than the look by more than any such granularity.
//
// Where the platform does not tell these (Windows), nothing is stamped and
// every name is looked at.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/platform/fs.hpp"

namespace vell::platform {

struct DirectoryStamp {
  DirectoryIdentity identity;
  std::int64_t modified_ns = 0;  // nanoseconds since the Unix epoch
  std::int64_t changed_ns = 0;   // the status change time
  bool operator==(const DirectoryStamp&) const = default;
};

enum class DirectoryFound {
  stamped,  // a directory, with its stamp
  missing,  // nothing there, or a step of the path is not a directory: no name under it can be found
  unknown,  // anything else (not told, not readable, not a directory): look at each name
};

struct DirectoryStampLook {
  DirectoryFound found = DirectoryFound::unknown;
  DirectoryStamp stamp;
};

// Looks at the directory at `path`, following links as a look at a name
// under it would.
[[nodiscard]] DirectoryStampLook stamp_directory(const std::filesystem::path& path);

// What stands at `path` itself, a link not followed.
enum class EntryFound {
  none,     // no entry of that name
  link,     // a link: what it names may come and go without the directory changing
  other,    // anything else: it is there as long as the directory keeps its stamp
  unknown,  // the look failed otherwise, or the platform does not tell
};
[[nodiscard]] EntryFound look_at_entry(const std::filesystem::path& path);

}  // namespace vell::platform
