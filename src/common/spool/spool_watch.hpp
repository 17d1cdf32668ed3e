#pragma once
// Lets a waiting listener skip the drains that would find its spool as
// empty as the last one did. Opening the store costs a few hundred
// microseconds, and a listener whose agent waits would drain twice a second
// for nothing; a look at the store's two files costs two stat calls.
//
// Every commit writes the write-ahead log ("-wal"), and a checkpoint writes
// the database file, so a spool whose files keep their stamps holds what it
// held. Rows only become deliverable by a write: nothing in the spool's
// rules changes with time alone but expiry, which only takes rows away.

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/platform/fs.hpp"
#include "common/platform/held_directory.hpp"

namespace vell {

class SpoolWatch {
 public:
  // What a drain takes: the deliverable messages, or every pending one
  // (deferred ones too). A spool empty of all is empty of the deliverable.
  enum class Drain { deliverable, all };

  // The stamps of the store's files and when they were read.
  struct Look {
    std::optional<platform::FileStamp> database;
    std::optional<platform::FileStamp> log;
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point steady;
  };

  // A write within this time of a look may leave the stamps as they were on
  // a file system with coarse times, so such a look proves nothing.
  static constexpr std::chrono::seconds kSettled{2};
  // Whatever the stamps say, a drain runs at least this often: a guard
  // against a file system whose stamps miss a write, at the price of one
  // spool open. Every five seconds that open was a fifth of an idle
  // listener's CPU; once a minute it is a fiftieth.
  static constexpr std::chrono::seconds kRecheck{60};

  explicit SpoolWatch(std::filesystem::path database);

  // Reads the stamps; taken before the drain it may spare. `vellery`: the
  // vellery directory held open as a look at its path found it just
  // before; the files under it are then found from it. Along the store's
  // path when there is none, or when the store is not under it.
  [[nodiscard]] Look look(const platform::HeldDirectory* vellery = nullptr);

  // True when a drain of `kind` at `now` would certainly find nothing: one
  // that covers it found nothing after a look with the same stamps.
  [[nodiscard]] bool known_empty(const Look& now, Drain kind) const;

  // A drain of `kind`, started after `before`, found nothing to take.
  void found_empty(const Look& before, Drain kind);

  // A drain took something or failed: the next one must run.
  void forget() { empty_.reset(); }

 private:
  struct Empty {
    Look look;
    Drain kind;
  };
  // The store's files named from a held directory: formed for the first
  // one and again for one at another path.
  struct Names {
    std::filesystem::path directory;
    std::optional<std::filesystem::path> database;  // nothing when the store is not under it
    std::filesystem::path log;
  };
  const Names& names_from(const std::filesystem::path& directory);
  std::filesystem::path database_;
  std::filesystem::path log_;
  std::optional<Names> names_;
  std::optional<Empty> empty_;
};

}  // namespace vell
