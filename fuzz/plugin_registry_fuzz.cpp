// The host application's plugin registry as any program of the user may
// write it. Beyond not crashing: a path is found only in one well-formed
// document, and it is exactly the installPath text; whitespace after the
// document changes nothing and anything else after it refuses it; and no
// path that the operating system would cut short (a NUL inside) is ever
// handed on.

#include <nlohmann/json.hpp>
#include <string>

#include "common/process/plugins.hpp"
#include "common/text/utf8.hpp"
#include "fuzz_check.hpp"
#include "json_oracle.hpp"

namespace {

using vell::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vell::fuzz::as_text(data, size));
  const auto path = vell::plugin_install_path(text);
  check(vell::plugin_install_path(text + " \t\r\n") == path, "trailing whitespace changed the answer");
  if (!path) return 0;

  check(!vell::plugin_install_path(text + "x"), "trailing text was accepted");
  check(vell::valid_utf8(text) && !text.starts_with("\xEF\xBB\xBF"), "accepted text that is not plain UTF-8");
  check(vell::fuzz::json_but_for_unreadable_tokens(text), "accepted text that is not JSON");
  const auto document = nlohmann::json::parse(vell::ReadableJson(text).text(), nullptr, false);
  const auto& install = document.at("plugins").at("quv@fenlow").at(0).at("installPath");
  check(vell::path_to_utf8(*path) == install.get<std::string>(), "the path is not the installPath text");
  check(path->native().find(std::filesystem::path::value_type('\0')) ==
            std::filesystem::path::string_type::npos,
        "a path with a NUL inside, which the system would cut short");
  return 0;
}
