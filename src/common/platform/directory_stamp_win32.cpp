#include "common/platform/directory_stamp.hpp"

namespace vell::platform {

// Not told here: every name is looked at along its path.
DirectoryStampLook stamp_directory(const std::filesystem::path&) { return {}; }

EntryFound look_at_entry(const std::filesystem::path&) { return EntryFound::unknown; }

}  // namespace vell::platform
