#pragma once
// The listener record, <vellery>/<agent id>/info.json: which process serves
// an agent, since when, in which mode and state. Written in place as compact
// JSON; readers treat a record they cannot parse as absent, since a writer
// may be half-way through.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vell {

// The seven states in their fixed order. Only listener, live and psyche are
// ever chosen here; the others are read and kept across rewrites.
enum class ListenerState { listener, capsule, live, psyche, spine, touch, working };

[[nodiscard]] std::string_view state_name(ListenerState state);
// Case-sensitive; nothing for any other text.
[[nodiscard]] std::optional<ListenerState> state_from_name(std::string_view name);

// The record's pid: a process id, or a text marker in its place.
using PidValue = std::variant<std::uint32_t, std::string>;

// The marker of a listener that has delivered and retired.
inline constexpr std::string_view kBusyPid = "BUSY";

// Fields in the order they are written. Absent optional fields are left out
// of the file; a null in the file reads as absent.
struct InfoJson {
  std::string vell_id;
  std::string started;
  std::string mode;
  PidValue pid = std::uint32_t{0};
  std::string session_id;
  ListenerState state = ListenerState::listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;  // never set here; kept across rewrites
  std::optional<std::string> agent_id;   // never set here; kept across rewrites
  std::optional<std::string> cwd;
  bool operator==(const InfoJson&) const = default;
};

// A record stamped now (local_stamp_now) with the pid in number form and
// parent_id and agent_id absent.
[[nodiscard]] InfoJson new_info_json(std::string_view agent_id, std::string_view mode, std::uint32_t pid,
                                     std::string_view session_id, ListenerState state,
                                     std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

// Compact JSON: no blanks, no line breaks, absent fields omitted, only
// quote, backslash and control characters escaped. Fails when a text field
// is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> serialize_info_json(const InfoJson& record);

// Strict reading: one object (or an array of exactly the ten fields in
// order) with optional surrounding JSON white space. Unknown keys are
// skipped; a known key twice, a missing required key, a value of the wrong
// kind, a byte-order mark or trailing text is an error, described in the
// error text.
[[nodiscard]] std::expected<InfoJson, std::string> parse_info_json(std::string_view text);

// The numeric pid of agent_dir/info.json; nothing when the file is missing,
// unreadable or invalid, or its pid is text (a retired listener).
[[nodiscard]] std::optional<std::uint32_t> read_listener_pid(const std::filesystem::path& agent_dir);

// Rewrites the record's "pid" as the text "BUSY", keeping every other known
// field as read (unknown keys are dropped); every failure is silent and
// leaves an unreadable record as it was.
void mark_info_json_busy(const std::filesystem::path& info_path);

// What a listener start brings to its record.
struct RecordStart {
  std::string agent_id;
  std::string mode;
  std::uint32_t pid = 0;
  std::optional<std::string> session_id;  // given explicitly to the listener
  bool psyche = false;                    // wins over `live`
  bool live = false;
  std::optional<std::uint32_t> parent_pid;  // start-up passes resolve_parent_pid()
};

// The session id: the given one, else VELL_SESSION_ID when present and valid
// Unicode (even empty), else a new one.
[[nodiscard]] std::string startup_session_id(const std::optional<std::string>& given);

// psyche, else live, else live carried over from a previous record at
// `info_path` that parses and says "live", else listener.
[[nodiscard]] ListenerState startup_state(bool psyche, bool live, const std::filesystem::path& info_path);

// The start-up record for `start`, before `info_path` is overwritten. The
// working directory (display form) is recorded in state live only, and
// only when it can be read.
[[nodiscard]] InfoJson startup_info_json(const RecordStart& start, const std::filesystem::path& info_path);

// Builds the start-up record and writes it over `info_path` in place.
// Stops the calling thread with "Failed to serialize info.json" or "Failed
// to write info.json" and the cause.
InfoJson write_startup_info_json(const RecordStart& start, const std::filesystem::path& info_path);

}  // namespace vell
