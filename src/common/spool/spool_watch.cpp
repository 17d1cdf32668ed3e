/*
 * Remembers that a drain found the spool empty, so that a caller can skip the next drain while
 * nothing has been written. A caller takes a look, drains, and reports an empty result with that
 * same look; later looks are compared with it by the stamps of the database and its log.
 */
#include "common/spool/spool_watch.hpp"

#include <utility>

#include "common/vellery/layout.hpp"

namespace vell {

namespace {

using std::chrono::nanoseconds;

// True when the file was last written well before the look: any later
// write gives it a later time even where times are coarse.
bool settled(const std::optional<platform::FileStamp>& stamp, std::chrono::system_clock::time_point wall) {
  // A missing file counts as settled: its creation shows as a stamp where there was none.
  if (!stamp) return true;
  const auto looked = std::chrono::duration_cast<nanoseconds>(wall.time_since_epoch()).count();
  return stamp->modified_ns <= looked - nanoseconds(SpoolWatch::kSettled).count();
}

}  // namespace

SpoolWatch::SpoolWatch(std::filesystem::path database)
    : database_(std::move(database)), log_(write_ahead_log_path(database_)) {}

const SpoolWatch::Names& SpoolWatch::names_from(const std::filesystem::path& directory) {
  if (names_ && names_->directory.native() == directory.native()) return *names_;
  // The miss is kept too, so a directory that does not hold the database is not worked out again.
  names_ = Names{.directory = directory, .database = std::nullopt, .log = {}};
  std::filesystem::path relative = database_.lexically_relative(directory);
  // Only a path strictly below the directory passes: /v/a/spool.db under /v gives a/spool.db,
  // under /w it starts with "..".
  if (!relative.empty() && *relative.begin() != ".." && *relative.begin() != "." && relative.is_relative()) {
    names_->log = write_ahead_log_path(relative);
    names_->database = std::move(relative);
  }
  return *names_;
}

SpoolWatch::Look SpoolWatch::look(const platform::HeldDirectory* vellery) {
  if (vellery) {
    const Names& names = names_from(vellery->path());
    if (names.database) {
      return Look{vellery->file_stamp(*names.database), vellery->file_stamp(names.log),
                  std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    }
  }
  return Look{platform::file_stamp(database_), platform::file_stamp(log_), std::chrono::system_clock::now(),
              std::chrono::steady_clock::now()};
}

bool SpoolWatch::known_empty(const Look& now, Drain kind) const {
  if (!empty_) return false;
  // An empty narrower drain proves nothing about a full one; an empty full drain answers for both.
  if (kind == Drain::all && empty_->kind != Drain::all) return false;
  const Look& then = empty_->look;
  // Matching stamps are believed for less than kRecheck, on the steady clock, which wall clock
  // changes don't move.
  if (now.steady - then.steady >= kRecheck) return false;
  return now.database == then.database && now.log == then.log && settled(then.database, then.wall) &&
         settled(then.log, then.wall);
}

// `before` must predate the drain, or a write between the two would pass as already seen.
void SpoolWatch::found_empty(const Look& before, Drain kind) { empty_ = Empty{before, kind}; }

}  // namespace vell
