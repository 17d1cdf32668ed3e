#pragma once
// Every line the listener writes. Standard output carries only what the
// agent must act on; everything else goes to standard error. Each line is
// one write and reaches its stream before the call returns.

#include <string>
#include <string_view>

namespace vell {

inline constexpr std::string_view kCheckMark = "\u2713";
inline constexpr std::string_view kHeavyCross = "\u2716";
inline constexpr std::string_view kWarningSign = "\u26A0";

// False when standard output did not take the line (closed, or its reader
// has gone): the message was not delivered.
[[nodiscard]] bool print_event(std::string_view agent_id, std::string_view reply_to, std::string_view body);
void print_info_line(std::string_view icon, std::string_view text);
void print_error_line(std::string_view text);
// A plain line (trace, PULSE_TRIGGER, HANDOFF_DEFER, ...) written as given.
void print_plain_error(std::string_view line);
void print_plain_output(std::string_view line);
// As print_plain_output; false when the stream did not take the bytes.
[[nodiscard]] bool print_plain_output_checked(std::string_view lines);

[[nodiscard]] std::string escape_attr(std::string_view text);
[[nodiscard]] std::string escape_body(std::string_view text);
[[nodiscard]] bool trace_enabled();
// False while NO_COLOR is set and not empty: status lines then carry no
// colour codes. Read at every line, like every other setting.
[[nodiscard]] bool colour_enabled();

// The pure formatting behind the printing functions, each with its line feed.
[[nodiscard]] std::string format_event(std::string_view agent_id, std::string_view reply_to,
                                       std::string_view body);
// The same line appended to `out`.
void append_event(std::string& out, std::string_view agent_id, std::string_view reply_to,
                  std::string_view body);
// The coloured forms; `colour` false leaves the colour codes out.
[[nodiscard]] std::string format_info_line(std::string_view icon, std::string_view text);
[[nodiscard]] std::string format_error_line(std::string_view text);
[[nodiscard]] std::string format_info_line(std::string_view icon, std::string_view text, bool colour);
[[nodiscard]] std::string format_error_line(std::string_view text, bool colour);

// The file-drop event text that a listener forwards to its companion.
[[nodiscard]] std::string file_drop_event(std::string_view kind, std::string_view path,
                                          std::string_view agent_id);

}  // namespace vell
