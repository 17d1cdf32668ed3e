#pragma once
// What the home's relay last learnt of the other homes, kept beside the
// registry as <vellery>/.relay.json so that `vell list` can show where the
// agents that listen elsewhere are:
//
//   {"name": "workstation", "pid": 4242, "online": true,
//    "elsewhere": {"bob": ["gpu-server"]}}
//
// name: this home's name among the homes; pid: the relay's process; online:
// whether it reached the server when it wrote the file (when not, the
// homes are as last learnt); elsewhere: each agent listening in another
// home, with those homes. Only the relay that holds the home's relay lock
// writes it, replacing it whole; it removes it when it stops. A file whose
// relay is no longer alive says nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vell {

struct RelayView {
  std::string name;
  std::uint32_t pid = 0;
  bool online = false;
  std::map<std::string, std::set<std::string>> elsewhere;
  bool operator==(const RelayView&) const = default;
};

[[nodiscard]] std::string render_relay_view(const RelayView& view);
// Nothing for text that is not such a file (a field missing or of the wrong type).
[[nodiscard]] std::optional<RelayView> parse_relay_view(std::string_view text);

// Writes the file of `vellery` atomically (a draft renamed onto it).
[[nodiscard]] std::expected<void, std::string> write_relay_view(const std::filesystem::path& vellery,
                                                                const RelayView& view);
void remove_relay_view(const std::filesystem::path& vellery);
// The file of `vellery` while the relay that wrote it runs; nothing when
// there is none, it cannot be read, or its relay is gone.
[[nodiscard]] std::optional<RelayView> running_relay_view(const std::filesystem::path& vellery);

}  // namespace vell
