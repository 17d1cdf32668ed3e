// vell_docs: writes the man page ("man") or the bash completion ("bash")
// of vell to standard output, from the same definition that vell parses with.

#include <string>

#include "common/platform/console.hpp"
#include "vell/cli/app.hpp"
#include "vell/cli/completion.hpp"
#include "vell/cli/man_page.hpp"

int main(int argc, char** argv) {
  vell::cli::CommandLine line;
  const auto app = vell::cli::build_app(line);
  const std::string what = argc == 2 ? argv[1] : "";
  if (what == "man") {
    vell::platform::write_stream(vell::platform::Stream::output, vell::cli::render_man_page(*app));
  } else if (what == "bash") {
    vell::platform::write_stream(vell::platform::Stream::output, vell::cli::render_bash_completion(*app));
  } else {
    vell::platform::write_stream(vell::platform::Stream::error, "usage: vell_docs man|bash\n");
    return 2;
  }
  return 0;
}
