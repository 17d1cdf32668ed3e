/*
 * Decides whether an agent id can serve as a single directory name. Checks that apply everywhere
 * run first; the Windows ones follow when the caller asks for them or the platform has such names.
 * An id is accepted or refused as it stands, never altered.
 */
#include "common/vellery/agent_id.hpp"

#include <array>
#include <cctype>
#include <string>

#include "common/platform/fs.hpp"
#include "common/text/utf8.hpp"

namespace vell {

namespace {

// C0 controls, DEL, and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F).
bool has_control_character(std::string_view id) {
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // Looks at the pair, so "©" (C2 A9) passes while C2 85 is refused.
    if (byte == 0xC2 && i + 1 < id.size()) {
      const auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Names that Windows maps to devices in every directory, with or without an
// extension ("nul.txt" is the NUL device too).
bool is_windows_device_name(std::string_view id) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  // With no dot the whole id is the stem; "nul .txt" becomes "NUL" after trimming and
  // upper-casing.
  std::string stem(id.substr(0, id.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto name : kPlain) {
    if (stem == name) return true;
  }
  // "COM1" is refused, "COM10" passes.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    return stem[3] >= '0' && stem[3] <= '9';
  }
  return false;
}

bool violates_windows_rules(std::string_view id) {
  if (id.find_first_of("<>:\"|?*") != std::string_view::npos) return true;
  // Windows drops such endings, so "a." and "a" would share a directory. back() needs a non-empty
  // id, which valid_agent_id ensures.
  if (id.back() == '.' || id.back() == ' ') return true;
  return is_windows_device_name(id);
}

}  // namespace

bool valid_agent_id(std::string_view id, FileNameRules rules) {
  if (id.empty() || id == "." || id == ".." || !valid_utf8(id)) return false;
  if (id.find_first_of("/\\") != std::string_view::npos || has_control_character(id)) return false;
  const bool windows =
      rules == FileNameRules::windows || (rules == FileNameRules::platform && platform::windows_file_names());
  return !(windows && violates_windows_rules(id));
}

}  // namespace vell
