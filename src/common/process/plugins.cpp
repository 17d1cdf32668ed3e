#include "common/process/plugins.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/platform/child_launch.hpp"
#include "common/platform/env.hpp"
#include "common/platform/fs.hpp"
#include "common/platform/process.hpp"
#include "common/text/json_depth.hpp"
#include "common/text/json_tokens.hpp"
#include "common/text/utf8.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPluginId = "quv@fenlow";
// Far deeper than the host writes; the file is read in every pass, so a
// hostile depth must cost one scan, not a parse.
constexpr int kMaxNesting = 128;
// The host's registry lists a few plugins; a file far larger than that is
// not read at all, so that it cannot slow every pass down.
constexpr std::uint64_t kMaxRegistryBytes = 1 << 20;

std::optional<fs::path> registry_file_of(const std::optional<std::string>& profile,
                                         const std::optional<std::string>& home) {
  // An empty USERPROFILE still counts as set: the host would look there too.
  const auto& directory = profile ? profile : home;
  if (!directory) return std::nullopt;
  return path_from_utf8(*directory) / ".claude" / "plugins" / "installed_plugins.json";
}

// The parts of a path that name it: root name (separators unified), whether
// it has a root directory, and the other components without "." or empty
// ones. Iteration already folds repeated separators.
std::vector<fs::path::string_type> components(const fs::path& path) {
  std::vector<fs::path::string_type> parts;
  fs::path::string_type root = path.root_name().native();
  std::ranges::replace(root, fs::path::preferred_separator, fs::path::value_type('/'));
  parts.push_back(std::move(root));
  parts.push_back(path.has_root_directory() ? fs::path::string_type(1, '/') : fs::path::string_type());
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part.native());
  }
  return parts;
}

}  // namespace

std::optional<fs::path> plugin_install_path(std::string_view registry_text) {
  // The parser would step over a byte-order mark unasked; no JSON file of ours accepts one.
  if (registry_text.starts_with("\xEF\xBB\xBF") || !valid_utf8(registry_text)) return std::nullopt;
  // It would also end the text at a NUL and ignore whatever follows.
  if (registry_text.find('\0') != std::string_view::npos) return std::nullopt;
  if (json_nesting_depth(registry_text, kMaxNesting) >= kMaxNesting) return std::nullopt;
  // Numbers and strings that the parser refuses elsewhere in the host's file
  // must not hide this plugin's entry.
  const ReadableJson readable(registry_text);
  const auto document = nlohmann::json::parse(readable.text(), nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;  // a parse failure is discarded, not an object
  const auto plugins = document.find("plugins");
  if (plugins == document.end() || !plugins->is_object()) return std::nullopt;
  const auto entries = plugins->find(kPluginId);
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const auto& first = entries->front();
  if (!first.is_object()) return std::nullopt;
  const auto install_path = first.find("installPath");
  if (install_path == first.end() || !install_path->is_string()) return std::nullopt;
  const auto& text = install_path->get_ref<const std::string&>();
  // The system would end the path at a NUL and so look at another file
  // than the one named, which it might then run.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return path_from_utf8(text);
}

const std::optional<fs::path>& RegistryPath::get() {
  if (!formed_ || !formed_->variables.unchanged()) {
    platform::EnvReads variables;
    const auto profile = variables.get("USERPROFILE");
    const auto home = profile ? std::nullopt : variables.get("HOME");
    auto file = registry_file_of(profile, home);
    formed_ = Formed{.variables = std::move(variables), .file = std::move(file)};
  }
  return formed_->file;
}

std::optional<fs::path> find_installed_vell() {
  RegistryPath registry;
  return find_installed_vell(registry);
}

std::optional<fs::path> find_installed_vell(RegistryPath& registry_path) {
  const auto& registry = registry_path.get();
  if (!registry) return std::nullopt;
  const auto stamp = platform::file_stamp(*registry);
  if (!stamp || stamp->size > kMaxRegistryBytes) return std::nullopt;
  const auto text = platform::read_file(*registry);
  if (!text) return std::nullopt;
  const auto directory = plugin_install_path(*text);
  if (!directory) return std::nullopt;
  fs::path candidate = *directory / path_from_utf8(platform::installed_executable_name());
  if (!platform::path_exists(candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> find_handoff_target() {
  RegistryPath registry;
  return find_handoff_target(registry);
}

std::optional<fs::path> find_handoff_target(RegistryPath& registry) {
  auto installed = find_installed_vell(registry);
  if (!installed) return std::nullopt;
  const auto running = platform::current_executable();
  if (!running || same_path(*running, *installed)) return std::nullopt;
  return installed;
}

bool same_path(const fs::path& a, const fs::path& b) {
  if (components(a) == components(b)) return true;
  const auto resolved_a = platform::resolved_path(a);
  const auto resolved_b = platform::resolved_path(b);
  return resolved_a && resolved_b && components(*resolved_a) == components(*resolved_b);
}

}  // namespace vell
