#pragma once
// The marker and status files in an agent's directory. Every operation
// computes the directory afresh, creates nothing but its own file, and
// ignores every failure.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/vellery/home.hpp"

namespace vell {

[[nodiscard]] bool is_idle_ready(std::string_view agent_id);
void set_idle_ready(std::string_view agent_id);
void clear_idle_ready(std::string_view agent_id);
void set_has_messages(std::string_view agent_id);
[[nodiscard]] bool stop_requested(std::string_view agent_id, const std::filesystem::path& vellery);
void clear_stop_request(std::string_view agent_id, const std::filesystem::path& vellery);
void clear_agent_markers(const std::filesystem::path& agent_directory);
void write_status_file(std::string_view agent_id, std::uint32_t pid, std::string_view mode);

// The idle-ready and stop markers of one agent, for a loop that looks at
// them in every pass: the same looks as is_idle_ready and stop_requested,
// under the vellery directory as vellery_dir() finds it at each call (see
// HeldVelleryDir), with the paths formed again only when that directory's
// path changes. Each marker is found from the vellery directory that the
// call's own look found at the path, held open, or along the marker's path
// when none is held.
class AgentMarkers {
 public:
  explicit AgentMarkers(std::string agent_id);
  [[nodiscard]] bool idle_ready();
  [[nodiscard]] bool stop_requested();
  // stop_requested() for a caller whose last call here came just before,
  // in the same stretch of work with nothing but other looks in between
  // (never across a wait): the marker is found from the directory that
  // call's look found, without looking at home and vellery again, where
  // that look can answer for this one (HeldVelleryDir::last_look_stands);
  // otherwise as stop_requested().
  [[nodiscard]] bool stop_requested_after_last_look();
  // The vellery directory, looked at as vellery_dir() looks at it.
  [[nodiscard]] const std::filesystem::path& vellery() { return vellery_.get(); }
  // The vellery directory as the last of the calls above found it (see
  // HeldVelleryDir::held), for a look that follows it in the same step.
  [[nodiscard]] const platform::HeldDirectory* held_vellery() const { return vellery_.held(); }

 private:
  void look();
  [[nodiscard]] bool found(const std::filesystem::path& name, const std::filesystem::path& path) const;
  std::string agent_id_;
  HeldVelleryDir vellery_;
  std::uint64_t formed_at_ = 0;  // the directory's forming the paths below belong to
  std::filesystem::path idle_ready_;
  std::filesystem::path stop_;
  // The same files named from the vellery directory.
  std::filesystem::path idle_ready_name_;
  std::filesystem::path stop_name_;
};

// Deletes every entry of `inbox` whose extension is exactly "msg".
void delete_inbox_messages(const std::filesystem::path& inbox);

}  // namespace vell
