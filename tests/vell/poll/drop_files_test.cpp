#include "vell/poll/drop_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/platform/fs.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_text;

std::vector<std::string> kinds(const std::vector<DropFile>& found) {
  std::vector<std::string> names;
  for (const DropFile& file : found) names.push_back(file.kind);
  return names;
}

// A drop file that comes after a pass found none is found by the next
// pass, however it came: written, in another directory put at the path, at
// the end of a link that was there already, or under a directory that was
// missing.
// Each answer is what the looks at each name find (find_drop_files).
TEST(DropWatch, FindsEveryDropFileThatCameAfterAPassFoundNone) {
  struct Case {
    const char* name;
    bool links;                                       // made where links can be made (not on Windows)
    std::function<void(const fs::path& dir)> before;  // before the first pass
    std::function<void(const fs::path& dir)> change;  // between the two passes
    std::vector<std::string> found;
  };
  const auto make = [](const fs::path& dir) { fs::create_directories(dir); };
  const Case cases[] = {
      {"signoff written",
       false,
       make,
       [](const fs::path& dir) { write_text(dir / "a-signoff.md", "bye"); },
       {"signoff"}},
      {"another directory at the path",
       false,
       make,
       [](const fs::path& dir) {
         fs::rename(dir, dir.parent_path() / "old");
         write_text(dir / "a-commune.md", "hi");
       },
       {"commune"}},
      {"removed and made again",
       false,
       make,
       [](const fs::path& dir) {
         fs::remove_all(dir);
         write_text(dir / "a-signoff.md", "bye");
       },
       {"signoff"}},
      {"the target of a link made",
       true,
       [](const fs::path& dir) {
         fs::create_directories(dir);
         fs::create_symlink(dir.parent_path() / "target.md", dir / "a-commune.md");
       },
       [](const fs::path& dir) { write_text(dir.parent_path() / "target.md", "hi"); },
       {"commune"}},
      {"a link to another directory put at the path",
       true,
       make,
       [](const fs::path& dir) {
         write_text(dir.parent_path() / "elsewhere" / "a-signoff.md", "bye");
         fs::rename(dir, dir.parent_path() / "old");
         fs::create_directory_symlink(dir.parent_path() / "elsewhere", dir);
       },
       {"signoff"}},
      {"a missing directory made",
       false,
       [](const fs::path&) {},
       [](const fs::path& dir) { write_text(dir / "a-commune.md", "hi"); },
       {"commune"}},
  };
  const bool links = !platform::windows_file_names();
  testing::ScopedTempDir root;
  const auto drop_dir = [&](std::size_t i) { return root.path() / std::to_string(i) / ".claude"; };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fs::create_directories(drop_dir(i).parent_path());
    if (links || !cases[i].links) cases[i].before(drop_dir(i));
  }
  // Older than the watch's bound for coarse times.
  std::this_thread::sleep_for(DropWatch::kSettled + 200ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (c.links && !links) continue;
    const fs::path dir = drop_dir(i);
    const DropPaths paths = drop_file_paths(dir, "a");
    DropWatch watch;
    ASSERT_TRUE(watch.find(dir, paths).empty()) << c.name;
    ASSERT_TRUE(watch.find(dir, paths).empty()) << c.name;
    c.change(dir);
    EXPECT_EQ(kinds(watch.find(dir, paths)), c.found) << c.name;
    EXPECT_EQ(watch.find(dir, paths), find_drop_files(paths)) << c.name;
  }
}

}  // namespace
}  // namespace vell
