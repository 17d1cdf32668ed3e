// The man page and the bash completion kept in the tree are exactly what
// the command line's definition renders, so they cannot drift from --help.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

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

// The documents are written by a build that has `vell relay`. One without
// it renders the same lines less those of the relay, so there every line it
// renders must be in the document, in order.
void expect_document_is(const std::string& name, const std::string& rendered) {
  const std::string kept = document(name);
  if (VELL_BUILD_HAS_RELAY) {
    EXPECT_EQ(kept, rendered) << "run scripts/docs and commit " << name;
    return;
  }
  std::istringstream lines(rendered);
  std::size_t at = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t found = kept.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << name << " lacks, or has out of order: " << line;
    at = found + line.size() + 1;
  }
}

TEST(Documents, TheManPageInTheTreeIsTheOneTheCommandLineRenders) {
  CommandLine line;
  const auto app = build_app(line);
  expect_document_is("docs/vell.1", render_man_page(*app));
}

TEST(Documents, TheCompletionInTheTreeIsTheOneTheCommandLineRenders) {
  CommandLine line;
  const auto app = build_app(line);
  expect_document_is("completions/vell.bash", render_bash_completion(*app));
}

}  // namespace
}  // namespace vell::cli
