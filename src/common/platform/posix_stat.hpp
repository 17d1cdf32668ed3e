#pragma once
// What the POSIX implementation files read out of a stat record. Only
// those files include this header.

#include <sys/stat.h>

#include <cstdint>

#include "common/platform/fs.hpp"

namespace vell::platform {

inline FileStamp stamp_of(const struct stat& info) {
  return FileStamp{
      .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      .size = static_cast<std::uint64_t>(info.st_size),
      .volume = static_cast<std::uint64_t>(info.st_dev),
      .identity = static_cast<std::uint64_t>(info.st_ino),
  };
}

inline DirectoryIdentity identity_of(const struct stat& info) {
  return DirectoryIdentity{.volume = static_cast<std::uint64_t>(info.st_dev),
                           .index = static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace vell::platform
