/*
 * Turns a program path, an argument list and an environment into one launch description for the
 * platform layer, which does the actual starting. Both public entry points, the blocking one and
 * the replacing one, form the same command line; only the blocking one can carry a chosen
 * environment. Text is built in UTF-8 first, repaired by lossy_utf8, and converted to UTF-16 last,
 * since the converter checks nothing itself.
 */
#include "common/process/spawn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/platform/child_launch.hpp"
#include "common/text/utf8.hpp"

namespace vell {

namespace {

// Appends the UTF-16 form of text that is already well-formed UTF-8.
void append_utf16(std::u16string& out, std::string_view utf8) {
  // The step is taken inside the body, by the length of each sequence. Continuation bytes are read
  // without a bounds check, so a cut-off sequence would read past the end.
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    if (code < 0x10000) {
      out += static_cast<char16_t>(code);
    } else {
      // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which gives 0xD83D and
      // 0xDE00.
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    }
  }
}

// One argument as the standard splitting rules read it back: backslashes
// are literal except in a run directly before a quote, where each pair
// stands for one backslash and an odd one escapes the quote.
void append_quoted(std::string& out, std::string_view argument) {
  // Quoted even when nothing requires it, so that an empty argument survives as "".
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // One backslash before a quote becomes three and the quote; before any other character the run
    // is copied as it is.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

std::u16string build_command_line(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments) {
  // The program name is split by simpler rules that take backslashes literally, so append_quoted
  // must not be used for it.
  std::string text = "\"" + path_to_utf8(program) + "\"";
  for (const auto& argument : arguments) {
    text += ' ';
    append_quoted(text, lossy_utf8(argument));
  }
  std::u16string line;
  append_utf16(line, text);
  line += u'\0';
  return line;
}

std::optional<std::u16string> build_environment_block(const Environment& environment) {
  if (environment.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& variable : environment) {
    append_utf16(block, lossy_utf8(fmt::format("{}={}", variable.first, variable.second)));
    block += u'\0';
  }
  block += u'\0';
  return block;
}

Environment split_environment(const std::vector<std::string>& entries) {
  Environment environment;
  for (const std::string_view entry : entries) {
    // Searching from index 1 splits "=C:=C:\dir" into "=C:" and "C:\dir"; "A=" keeps an empty
    // value.
    const std::size_t equals = entry.empty() ? std::string_view::npos : entry.find('=', 1);
    if (equals == std::string_view::npos) continue;
    environment.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return environment;
}

Environment environment_without(const std::vector<std::string>& names) {
  Environment environment = split_environment(platform::environment_entries());
  std::erase_if(environment, [&](const auto& variable) {
    return std::ranges::any_of(
        names, [&](const std::string& name) { return equal_ignoring_ascii_case(variable.first, name); });
  });
  return environment;
}

platform::ChildLaunch child_launch_for(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments,
                                       const Environment& environment) {
  platform::ChildLaunch launch{.program = program,
                               .arguments = arguments,
                               .environment = {},
                               .command_line = build_command_line(program, arguments),
                               .environment_block = build_environment_block(environment)};
  // For an empty environment this list stays empty as well, in step with the absent block.
  for (const auto& variable : environment) {
    launch.environment.push_back(fmt::format("{}={}", variable.first, variable.second));
  }
  return launch;
}

std::expected<int, std::string> spawn_and_wait(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               const Environment& environment) {
  return platform::run_child(child_launch_for(program, arguments, environment));
}

std::string replace_with(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  return platform::replace_process({.program = program,
                                    .arguments = arguments,
                                    .environment = {},
                                    .command_line = build_command_line(program, arguments),
                                    .environment_block = std::nullopt});
}

}  // namespace vell
