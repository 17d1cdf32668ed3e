/*
 * Judges a file by its owner and mode bits, and builds a name from the host name and effective
 * user id.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "common/platform/local_identity.hpp"

namespace vell::platform {

bool written_only_by_this_user(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  // Mode 0644 passes; 0664 fails on the group's write bit.
  return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string host_and_user_name() {
  char host[HOST_NAME_MAX + 1] = "";
  if (::gethostname(host, sizeof host) != 0) host[0] = '\0';
  // A truncated host name may come back unterminated.
  host[HOST_NAME_MAX] = '\0';
  return std::string(*host != '\0' ? host : "localhost") + "-" + std::to_string(::geteuid());
}

}  // namespace vell::platform
