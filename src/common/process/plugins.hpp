#pragma once
// Finding the listener executable that the host application has installed
// as its plugin, so that a running listener can hand its agent over to it.
// Nothing here reports an error: every failure is "nothing found".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/env.hpp"

namespace vell {

// The install directory that the host's plugin registry text names for this
// plugin: the "installPath" string of the first entry of plugins."quv@fenlow".
// Nothing unless the text is exactly one JSON document of that shape: UTF-8
// without a byte-order mark, nothing but whitespace after it.
[[nodiscard]] std::optional<std::filesystem::path> plugin_install_path(std::string_view registry_text);

// The path of the host's registry file under the user's profile
// (USERPROFILE, else HOME), for a caller that asks in every pass of a loop:
// the variables are read at each call, the path is formed again only when
// one of them has changed.
class RegistryPath {
 public:
  [[nodiscard]] const std::optional<std::filesystem::path>& get();

 private:
  struct Formed {
    platform::EnvReads variables;
    std::optional<std::filesystem::path> file;
  };
  std::optional<Formed> formed_;
};

// The installed listener executable that the host's registry file names,
// if that file exists.
[[nodiscard]] std::optional<std::filesystem::path> find_installed_vell();
[[nodiscard]] std::optional<std::filesystem::path> find_installed_vell(RegistryPath& registry);

// The installed executable unless it is the running one. Reads the registry
// afresh on every call.
[[nodiscard]] std::optional<std::filesystem::path> find_handoff_target();
[[nodiscard]] std::optional<std::filesystem::path> find_handoff_target(RegistryPath& registry);

// True when both paths name the same file: equal component by component
// (on Windows either separator; repeated separators and "." ignored), or
// resolving to the same path as the file system names it. False when they
// differ and either cannot be resolved.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vell
