// The man page and the bash completion kept in the tree are exactly what
// the command line's definition renders, so they cannot drift from --help.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/platform/process.hpp"
#include "support/temp_home.hpp"
#include "vell/cli/app.hpp"
#include "vell/cli/completion.hpp"
#include "vell/cli/man_page.hpp"

namespace vell::cli {
namespace {

namespace fs = std::filesystem;

std::string document(const std::string& name) {
  const fs::path directory = platform::current_executable().value_or(fs::path()).parent_path();
  return testing::read_text(directory / "documents" / name);
}

TEST(Documents, TheManPageInTheTreeIsTheOneTheCommandLineRenders) {
  CommandLine line;
  const auto app = build_app(line);
  EXPECT_EQ(document("docs/vell.1"), render_man_page(*app)) << "run scripts/docs and commit docs/vell.1";
}

TEST(Documents, TheCompletionInTheTreeIsTheOneTheCommandLineRenders) {
  CommandLine line;
  const auto app = build_app(line);
  EXPECT_EQ(document("completions/vell.bash"), render_bash_completion(*app))
      << "run scripts/docs and commit completions/vell.bash";
}

}  // namespace
}  // namespace vell::cli
