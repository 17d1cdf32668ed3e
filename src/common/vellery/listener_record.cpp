/*
 * Turns a listener's record into JSON and back, and forms the record that a starting listener
 * writes. Writing appends the fields in a fixed order through ObjectWriter; reading lets the JSON
 * parser send its events to RecordReader, which finds the field for each value and stores it
 * through assign(). Both sides share the Field enum and its name table. Errors travel as text in
 * std::expected until write_startup_info_json turns them into a thread stop. At start-up the
 * previous record is read for its state, so that has to happen before the file is overwritten.
 */
#include "common/vellery/listener_record.hpp"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/fatal.hpp"
#include "common/platform/env.hpp"
#include "common/platform/fs.hpp"
#include "common/text/json_string.hpp"
#include "common/text/json_tokens.hpp"
#include "common/text/utf8.hpp"
#include "common/time/time_text.hpp"
#include "common/vellery/home.hpp"
#include "common/vellery/layout.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of ListenerState, in both directions, so the names must stand in
// the order of that enum. A state without a name here would make state_name read past the end.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// The record's keys in the order they are written, which is also the order
// of the values in the array form.
enum class Field : std::size_t {
  vell_id,
  started,
  mode,
  pid,
  session_id,
  state,
  parent_pid,
  parent_id,
  agent_id,
  cwd,
};
// Has to equal the number of Field enumerators: it sizes the name table and the seen_ bits, and is
// the exact length the array form must have.
constexpr std::size_t kFieldCount = 10;
// Each name sits at the position of its enumerator, since field_name and field_from_name convert
// by index alone.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "vell_id", "started", "mode", "pid", "session_id", "state", "parent_pid", "parent_id", "agent_id", "cwd"};
// close() tests just the indexes below this, so a new required field has to go before parent_pid,
// and the count must grow with it.
constexpr std::size_t kRequiredFields = 6;  // the first six

std::string_view field_name(Field field) { return kFieldNames[static_cast<std::size_t>(field)]; }

// The match is exact, letter case included. Nothing means an unknown key, which the reader skips
// rather than refuses.
std::optional<Field> field_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// ---- Writing ----

// Appends `"key":value` pairs, comma-separated, remembering the first text
// that JSON cannot carry.
class ObjectWriter {
 public:
  void number(Field field, std::uint32_t value) {
    key(field);
    out_ += fmt::format("{}", value);
  }
  // A bad value does not stop the writing: the text is appended all the same, and finish() then
  // returns the failure in place of the output.
  void text(Field field, std::string_view value) {
    if (!valid_utf8(value) && failure_.empty()) {
      failure_ = fmt::format("field `{}` is not valid UTF-8", field_name(field));
    }
    key(field);
    append_json_string(out_, value);
  }
  // An absent value leaves out the key instead of writing null; assign() treats a null as absent
  // too, so both read back alike.
  void optional_text(Field field, const std::optional<std::string>& value) {
    if (value) text(field, *value);
  }
  // Callable on an expiring writer alone, because it moves the buffer out. The closing brace is
  // added here, so the buffer is not complete JSON earlier.
  [[nodiscard]] std::expected<std::string, std::string> finish() && {
    if (!failure_.empty()) return std::unexpected(std::move(failure_));
    return std::move(out_) + '}';
  }

 private:
  // The buffer starts as "{", so a size of 1 means that no pair has been written and no comma is
  // due.
  void key(Field field) {
    if (out_.size() > 1) out_ += ',';
    append_json_string(out_, field_name(field));
    out_ += ':';
  }
  std::string out_ = "{";
  std::string failure_;
};

// ---- Reading ----

// A field's value, reduced to what the record's rules distinguish.
struct Value {
  enum class Kind { null, pid_number, text, other };
  // A default Value is therefore one that no field accepts; the reader passes Value{} for
  // booleans, fractions, objects and arrays.
  Kind kind = Kind::other;
  std::uint32_t number = 0;  // for pid_number: an integer in 0..4294967295
  std::string text;
};

// 4294967295 is still a pid number; 4294967296 or -1 becomes Kind::other and ends in a type error,
// instead of wrapping round to some other process's pid.
Value integer_value(std::uint64_t magnitude, bool negative) {
  if (negative || magnitude > UINT32_MAX) return {};
  return Value{Value::Kind::pid_number, static_cast<std::uint32_t>(magnitude), {}};
}

std::string type_error(Field field, std::string_view expected) {
  return fmt::format("invalid type for field `{}`, expected {}", field_name(field), expected);
}

// Stores `value` as `field` of `record`; the error text when it does not fit.
std::optional<std::string> assign(InfoJson& record, Field field, Value value) {
  using Kind = Value::Kind;
  auto required_text = [&](std::string& target) -> std::optional<std::string> {
    if (value.kind != Kind::text) return type_error(field, "a string");
    target = std::move(value.text);
    return std::nullopt;
  };
  // A null leaves the target untouched, which in a fresh record is the same as leaving out the
  // key.
  auto optional_text = [&](std::optional<std::string>& target) -> std::optional<std::string> {
    if (value.kind == Kind::null) return std::nullopt;
    if (value.kind != Kind::text) return type_error(field, "a string or null");
    target = std::move(value.text);
    return std::nullopt;
  };
  switch (field) {
    case Field::vell_id: return required_text(record.vell_id);
    case Field::started: return required_text(record.started);
    case Field::mode: return required_text(record.mode);
    case Field::session_id: return required_text(record.session_id);
    case Field::parent_id: return optional_text(record.parent_id);
    case Field::agent_id: return optional_text(record.agent_id);
    case Field::cwd: return optional_text(record.cwd);
    case Field::pid:
      // The number form is tried first, so digits in a string stay text.
      if (value.kind == Kind::pid_number) {
        record.pid = value.number;
      } else if (value.kind == Kind::text) {
        // This is the form mark_info_json_busy writes. The text is kept as it is, and
        // read_listener_pid reports no pid for it.
        record.pid = std::move(value.text);
      } else {
        return "data did not match any variant of untagged enum PidValue";
      }
      return std::nullopt;
    case Field::state: {
      if (value.kind != Kind::text) return type_error(field, "a string");
      // An unknown state refuses the whole record, unlike an unknown key.
      const auto state = state_from_name(value.text);
      if (!state) return fmt::format("unknown listener state `{}`", value.text);
      record.state = *state;
      return std::nullopt;
    }
    case Field::parent_pid:
      if (value.kind == Kind::null) return std::nullopt;
      if (value.kind != Kind::pid_number) return type_error(field, "an unsigned 32-bit integer or null");
      record.parent_pid = value.number;
      return std::nullopt;
  }
  return std::nullopt;
}

using Json = nlohmann::ordered_json;

// Event-driven reading, because a document tree would hide duplicate keys
// (it keeps one of them). Values of unknown keys are skipped unseen.
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Value{Value::Kind::null, 0, {}}); }
  bool boolean(bool) override { return scalar(Value{}); }
  bool number_integer(number_integer_t value) override {
    const bool negative = value < 0;
    // Negating in unsigned arithmetic is defined even for the smallest 64-bit integer, whose
    // magnitude has no signed counterpart.
    const auto magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return scalar(integer_value(magnitude, negative));
  }
  bool number_unsigned(number_unsigned_t value) override { return scalar(integer_value(value, false)); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value{}); }
  bool string(string_t& value) override { return scalar(Value{Value::Kind::text, 0, std::move(value)}); }
  bool binary(binary_t&) override { return scalar(Value{}); }
  bool start_object(std::size_t) override { return open(Shape::object); }
  bool start_array(std::size_t) override { return open(Shape::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Keys of nested objects are ignored, even when they spell a field's name. A repeat is caught at
  // the key, before its value is read: {"pid":1,"pid":2} fails at the second "pid". Unknown keys
  // may repeat.
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    pending_ = field_from_name(name);
    if (!pending_) return true;
    const auto index = static_cast<std::size_t>(*pending_);
    if (seen_[index]) return fail(fmt::format("duplicate field `{}`", name));
    seen_[index] = true;
    return true;
  }
  // Returning false ends the parse, here as in the other handlers; an error recorded earlier is
  // kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    if (error_.empty()) error_ = fmt::format("invalid JSON: {}", error.what());
    return false;
  }

  [[nodiscard]] std::expected<InfoJson, std::string> result() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return std::move(record_);
  }

 private:
  enum class Shape { none, object, array };

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // The field that a value at the top level of the record fills: the key
  // just read, or the next position of the array form.
  std::expected<std::optional<Field>, std::string> slot() {
    // Taking the key empties pending_, so no later value can fall into the same field. An empty
    // result is an unknown key to skip, not an error; the error side is for an array that is too
    // long.
    if (shape_ == Shape::object) return std::exchange(pending_, std::nullopt);
    // With ten elements taken, an eleventh reports "invalid length 11". Without this test the
    // index would run past seen_ and the Field enumerators.
    if (elements_ >= kFieldCount) return std::unexpected(length_error(elements_ + 1));
    const auto field = static_cast<Field>(elements_);
    seen_[elements_++] = true;
    return field;
  }

  bool scalar(Value value) {
    // Depth 0 means the whole text is a bare value such as 5. Beyond depth 1 the value lies inside
    // something under an unknown key, since a field refuses any nesting.
    if (depth_ == 0) return fail("invalid type, expected a record object");
    if (depth_ > 1) return true;
    const auto field = slot();
    if (!field) return fail(field.error());
    if (!*field) return true;
    if (auto error = assign(record_, **field, std::move(value))) return fail(std::move(*error));
    return true;
  }

  bool open(Shape shape) {
    if (depth_ == 0) {
      shape_ = shape;
    } else if (depth_ == 1) {
      // No field takes an object or an array; under an unknown key it is skipped.
      const auto field = slot();
      if (!field) return fail(field.error());
      if (*field) {
        // assign() refuses a default Value for each field, so a known field ends the parse here
        // with its own type error.
        if (auto error = assign(record_, **field, Value{})) return fail(std::move(*error));
      }
    }
    // Counted after slot() has run, because the new object or array is itself a value of the level
    // around it.
    ++depth_;
    return true;
  }

  // The checks wait for the outermost bracket. The array form needs all ten positions, with null
  // for an absent optional value, so nine elements report "invalid length 9"; the object form may
  // leave out the last four fields.
  bool close() {
    if (--depth_ != 0) return true;
    if (shape_ == Shape::array && elements_ != kFieldCount) return fail(length_error(elements_));
    for (std::size_t i = 0; i < kRequiredFields; ++i) {
      if (!seen_[i]) return fail(fmt::format("missing field `{}`", kFieldNames[i]));
    }
    return true;
  }

  static std::string length_error(std::size_t length) {
    return fmt::format("invalid length {}, expected an array of {} fields", length, kFieldCount);
  }

  InfoJson record_;
  std::string error_;
  Shape shape_ = Shape::none;
  // Brackets open at the moment: 0 outside the record, 1 among its own values, more inside a
  // skipped value.
  int depth_ = 0;
  // Set by key() and taken by slot(); empty after an unknown key.
  std::optional<Field> pending_;
  std::size_t elements_ = 0;
  // Indexed by Field; serves both the duplicate test in key() and the missing-field test in
  // close().
  std::bitset<kFieldCount> seen_;
};

// Uses the error_code form so that a working directory that has been removed yields nothing
// instead of an exception.
std::optional<fs::path> current_directory() {
  std::error_code error;
  fs::path path = fs::current_path(error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace

std::string_view state_name(ListenerState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::optional<ListenerState> state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<ListenerState>(i);
  }
  return std::nullopt;
}

// The id goes into vell_id; the record's separate agent_id and parent_id keep their defaults.
InfoJson new_info_json(std::string_view agent_id, std::string_view mode, std::uint32_t pid,
                       std::string_view session_id, ListenerState state,
                       std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson record;
  record.vell_id = agent_id;
  record.started = local_stamp_now();
  record.mode = mode;
  record.pid = pid;
  record.session_id = session_id;
  record.state = state;
  record.parent_pid = parent_pid;
  record.cwd = std::move(cwd);
  return record;
}

std::expected<std::string, std::string> serialize_info_json(const InfoJson& record) {
  ObjectWriter writer;
  writer.text(Field::vell_id, record.vell_id);
  writer.text(Field::started, record.started);
  writer.text(Field::mode, record.mode);
  // The pid goes out in the form it holds, number or string, so that reading it back restores the
  // same alternative.
  if (const auto* number = std::get_if<std::uint32_t>(&record.pid)) {
    writer.number(Field::pid, *number);
  } else {
    writer.text(Field::pid, std::get<std::string>(record.pid));
  }
  writer.text(Field::session_id, record.session_id);
  writer.text(Field::state, state_name(record.state));
  if (record.parent_pid) writer.number(Field::parent_pid, *record.parent_pid);
  writer.optional_text(Field::parent_id, record.parent_id);
  writer.optional_text(Field::agent_id, record.agent_id);
  writer.optional_text(Field::cwd, record.cwd);
  return std::move(writer).finish();
}

std::expected<InfoJson, std::string> parse_info_json(std::string_view text) {
  // The parser would step over a byte-order mark unasked; the record has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("invalid JSON: byte-order mark");
  // Covers the whole text, including values under unknown keys that the reader would skip unseen.
  if (!valid_utf8(text)) return std::unexpected("invalid JSON: not valid UTF-8");
  // The parser would end the text at a NUL and ignore whatever follows.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("invalid JSON: NUL byte");
  // A number or string that the parser refuses but that is JSON all the
  // same reaches the reader as a stand-in: under an unknown key it is
  // skipped, in a field it is a value of the wrong kind.
  const ReadableJson readable(text);
  // The parser's own verdict can be dropped: whatever makes it stop leaves a text in the reader,
  // and result() returns that.
  RecordReader reader;
  (void)Json::sax_parse(readable.text(), &reader, Json::input_format_t::json, /*strict=*/true);
  return std::move(reader).result();
}

// Nothing when the file cannot be read, does not parse, or holds its pid as text, even if that
// text is all digits.
std::optional<std::uint32_t> read_listener_pid(const fs::path& agent_dir) {
  const auto text = platform::read_file(info_json_path(agent_dir));
  if (!text) return std::nullopt;
  const auto record = parse_info_json(*text);
  if (!record) return std::nullopt;
  if (const auto* number = std::get_if<std::uint32_t>(&record->pid)) return *number;
  return std::nullopt;
}

// Gives up silently at each step that fails. The record is rewritten whole, so unknown keys
// disappear and an array form comes out as an object.
void mark_info_json_busy(const fs::path& info_path) {
  const auto text = platform::read_file(info_path);
  if (!text) return;
  auto record = parse_info_json(*text);
  if (!record) return;
  record->pid = std::string(kBusyPid);
  const auto bytes = serialize_info_json(*record);
  if (!bytes) return;
  (void)platform::write_file(info_path, *bytes);
}

// The caller's id wins, even an empty one, then the environment, and a new id is made last.
std::string startup_session_id(const std::optional<std::string>& given) {
  if (given) return *given;
  if (auto from_environment = platform::get_env("VELL_SESSION_ID")) return std::move(*from_environment);
  return new_session_id();
}

// psyche outranks live when both are set, and the file is read when neither is. Of the earlier
// states live alone carries over: a former psyche restarted without flags becomes a plain
// listener.
ListenerState startup_state(bool psyche, bool live, const fs::path& info_path) {
  if (psyche) return ListenerState::psyche;
  if (live) return ListenerState::live;
  // A listener restarted without flags stays live if the last one was.
  const auto text = platform::read_file(info_path);
  if (!text) return ListenerState::listener;
  const auto previous = parse_info_json(*text);
  if (previous && previous->state == ListenerState::live) return ListenerState::live;
  return ListenerState::listener;
}

InfoJson startup_info_json(const RecordStart& start, const fs::path& info_path) {
  const std::string session_id = startup_session_id(start.session_id);
  // Looks at the record of the previous run, so info_path must not have been rewritten yet.
  const ListenerState state = startup_state(start.psyche, start.live, info_path);
  std::optional<std::string> cwd;
  // The working directory is recorded for a live listener alone, whether the flag or the previous
  // record made it live; if it cannot be read, the record goes without it.
  if (state == ListenerState::live) {
    if (const auto directory = current_directory()) cwd = display_path(*directory);
  }
  return new_info_json(start.agent_id, start.mode, start.pid, session_id, state, start.parent_pid,
                       std::move(cwd));
}

InfoJson write_startup_info_json(const RecordStart& start, const fs::path& info_path) {
  InfoJson record = startup_info_json(start, info_path);
  // Serialized in full before the file is touched, so a record that cannot be expressed leaves the
  // earlier file as it was.
  const auto bytes = serialize_info_json(record);
  if (!bytes) stop_thread("Failed to serialize info.json", bytes.error());
  if (auto written = platform::write_file(info_path, *bytes); !written) {
    stop_thread("Failed to write info.json", written.error());
  }
  return record;
}

}  // namespace vell
