/*
 * Checks how the installed plugin's executable is found and when it may take over from the running
 * one. A table of registry texts tests the parsing alone; the fixture then writes registries under
 * a temporary profile, points the environment at it and runs the full lookup. One test starts a
 * copy of a helper program as the installed plugin, because the answer depends on which executable
 * is asking. The last tests cover same_path, first on names with no files behind them, then on
 * existing files.
 */
#include "common/process/plugins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/platform/child_launch.hpp"
#include "common/platform/process.hpp"
#include "common/process/spawn.hpp"
#include "common/text/utf8.hpp"
#include "support/temp_home.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::write_text;

// Builds a registry with the given paths as entries of quv@fenlow, in order, beside another plugin
// with an empty list. An empty argument gives the plugin an empty array rather than leaving its
// key out. Paths must be UTF-8, since dump throws on other bytes.
std::string registry_naming(const std::vector<std::string>& install_paths) {
  json entries = json::array();
  for (const auto& path : install_paths) entries.push_back({{"installPath", path}, {"version", "1.0.0"}});
  return json{{"version", 2}, {"plugins", {{"other@elsewhere", json::array()}, {"quv@fenlow", entries}}}}
      .dump(2);
}

TEST(PluginInstallPath, FollowsTheFirstEntryOfThisPlugin) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> expected;
  };
  // The cases fix three rules. The whole text must be one JSON document, so anything but white
  // space after it is refused. Only the first entry counts: with {"version":"1"} first, the path
  // in the second entry is not used. Tokens that a double or UTF-8 cannot hold, such as 1e400 or a
  // lone surrogate, are tolerated elsewhere but not as the path itself. Nesting is bounded too:
  // 100 extra arrays pass and 200 do not.
  const Case cases[] = {
      {"one entry", R"({"plugins":{"quv@fenlow":[{"installPath":"/opt/quv"}]}})", "/opt/quv"},
      {"whitespace after", "{\"plugins\":{\"quv@fenlow\":[{\"installPath\":\"x\"}]}} \r\n\t", "x"},
      {"escaped text", R"({"plugins":{"quv@fenlow":[{"installPath":"C:\\Users\\caf\u00e9"}]}})",
       "C:\\Users\\caf\xC3\xA9"},
      {"first of several", R"({"plugins":{"quv@fenlow":[{"installPath":"a"},{"installPath":"b"}]}})", "a"},
      {"first lacks it", R"({"plugins":{"quv@fenlow":[{"version":"1"},{"installPath":"b"}]}})", std::nullopt},
      {"empty array", R"({"plugins":{"quv@fenlow":[]}})", std::nullopt},
      {"object, not array", R"({"plugins":{"quv@fenlow":{"installPath":"a"}}})", std::nullopt},
      {"first element not object", R"({"plugins":{"quv@fenlow":["a",{"installPath":"b"}]}})", std::nullopt},
      {"install path not text", R"({"plugins":{"quv@fenlow":[{"installPath":7}]}})", std::nullopt},
      {"other plugin only", R"({"plugins":{"quv@other":[{"installPath":"a"}]}})", std::nullopt},
      {"plugins not object", R"({"plugins":[{"quv@fenlow":[{"installPath":"a"}]}]})", std::nullopt},
      {"no plugins", R"({"quv@fenlow":[{"installPath":"a"}]})", std::nullopt},
      {"top level array", R"([{"plugins":{}}])", std::nullopt},
      {"trailing text", R"({"plugins":{"quv@fenlow":[{"installPath":"a"}]}} x)", std::nullopt},
      {"second document", R"({"plugins":{"quv@fenlow":[{"installPath":"a"}]}}{})", std::nullopt},
      {"text after a NUL", R"({"plugins":{"quv@fenlow":[{"installPath":"a"}]}})" + std::string("\0x", 2),
       std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"plugins\":{\"quv@fenlow\":[{\"installPath\":\"a\"}]}}",
       std::nullopt},
      {"not UTF-8", "{\"plugins\":{\"quv@fenlow\":[{\"installPath\":\"a\xFF\"}]}}", std::nullopt},
      // The system would look at "/opt" alone.
      {"NUL inside", R"({"plugins":{"quv@fenlow":[{"installPath":"/opt\u0000/x"}]}})", std::nullopt},
      {"unreadable tokens elsewhere",
       R"({"v":1e400,"\udc00":1,"plugins":{"x":["\ud800",-1e400],"quv@fenlow":[{"installPath":"a","n":1E999}]}})",
       "a"},
      {"install path with a lone surrogate", R"({"plugins":{"quv@fenlow":[{"installPath":"\udc00"}]}})",
       std::nullopt},
      {"not JSON beside an unreadable number",
       R"({"plugins":{"quv@fenlow":[{"installPath":"a"}]},"v":1e400,})", std::nullopt},
      {"empty", "", std::nullopt},
      {"deep nesting elsewhere",
       R"({"plugins":{"quv@fenlow":[{"installPath":"a"}]},"x":)" + std::string(200, '[') +
           std::string(200, ']') + "}",
       std::nullopt},
      {"moderate nesting elsewhere",
       R"({"plugins":{"quv@fenlow":[{"installPath":"a"}]},"x":)" + std::string(100, '[') +
           std::string(100, ']') + "}",
       "a"},
  };
  for (const auto& c : cases) {
    const auto path = plugin_install_path(c.text);
    // Comparing as UTF-8 text keeps the expected values the same on systems whose native paths use
    // wide characters.
    EXPECT_EQ(path ? std::optional(path_to_utf8(*path)) : std::nullopt, c.expected) << c.what;
  }
}

// A user profile with the host's plugin directory; USERPROFILE and HOME
// point at it.
class InstalledPluginTest : public ::testing::Test {
 protected:
  // The profile is a parameter so that a test can fill a second one beside profile_.
  void write_registry(const fs::path& profile, const std::string& text) {
    write_text(profile / ".claude" / "plugins" / "installed_plugins.json", text);
  }
  // A directory holding a file named like the installed executable.
  fs::path install_directory(const std::string& name) {
    const fs::path directory = dir_.path() / name;
    // The lookup tests for the file and does not run it, so any content will do.
    write_text(directory / path_from_utf8(platform::installed_executable_name()), "not a program");
    return directory;
  }

  // Members are initialised in this order: profile_ is built from dir_, and both variables from
  // profile_. Moving a variable above them would read a path not yet constructed.
  ScopedTempDir dir_;
  fs::path profile_ = dir_.path() / "profile";
  ScopedEnv user_profile_{"USERPROFILE", path_to_utf8(profile_)};
  ScopedEnv home_{"HOME", path_to_utf8(profile_)};
};

// The profile directory itself does not exist here, so a missing parent must be as harmless as a
// missing file.
TEST_F(InstalledPluginTest, NoRegistryFileFindsNothing) {
  EXPECT_EQ(find_installed_vell(), std::nullopt);
  EXPECT_EQ(find_handoff_target(), std::nullopt);
}

TEST_F(InstalledPluginTest, FindsTheExecutableInTheInstallPath) {
  const fs::path directory = install_directory("install");
  write_registry(profile_, registry_naming({path_to_utf8(directory)}));
  const fs::path expected = directory / path_from_utf8(platform::installed_executable_name());
  EXPECT_EQ(find_installed_vell(), expected);
  EXPECT_EQ(find_handoff_target(), expected) << "another file than the running executable";
}

// The named directory exists, which shows that the executable inside it is what counts.
TEST_F(InstalledPluginTest, InstallPathWithoutTheExecutableFindsNothing) {
  fs::create_directories(dir_.path() / "empty");
  write_registry(profile_, registry_naming({path_to_utf8(dir_.path() / "empty")}));
  EXPECT_EQ(find_installed_vell(), std::nullopt);
}

TEST_F(InstalledPluginTest, OnlyTheFirstEntryIsConsulted) {
  fs::create_directories(dir_.path() / "empty");
  // A complete installation, so finding nothing below proves that the search does not move on past
  // a first entry that fails.
  const fs::path second = install_directory("second");
  write_registry(profile_, registry_naming({path_to_utf8(dir_.path() / "empty"), path_to_utf8(second)}));
  EXPECT_EQ(find_installed_vell(), std::nullopt);
}

// The limit is 1 << 20 = 1,048,576 bytes: the first text is padded to exactly that, the second to
// one byte more. The padding length is unsigned, so the registry itself must stay shorter than the
// limit.
TEST_F(InstalledPluginTest, AnOversizedRegistryIsNotRead) {
  const std::string registry = registry_naming({path_to_utf8(install_directory("install"))});
  // Valid JSON either way: the same document padded with white space.
  write_registry(profile_, registry + std::string((1 << 20) - registry.size(), ' '));
  EXPECT_NE(find_installed_vell(), std::nullopt) << "a registry of exactly 1 MiB is still read";
  write_registry(profile_, registry + std::string((1 << 20) - registry.size() + 1, ' '));
  EXPECT_EQ(find_installed_vell(), std::nullopt);
}

// Goes from no file to one entry to an empty list within one process; a result remembered from an
// earlier call would fail one of the later steps.
TEST_F(InstalledPluginTest, RegistryIsReadAfreshOnEveryCall) {
  EXPECT_EQ(find_installed_vell(), std::nullopt);
  write_registry(profile_, registry_naming({path_to_utf8(install_directory("install"))}));
  EXPECT_NE(find_installed_vell(), std::nullopt);
  write_registry(profile_, registry_naming({}));
  EXPECT_EQ(find_installed_vell(), std::nullopt);
}

TEST_F(InstalledPluginTest, ProfileComesFromUserProfileElseHome) {
  const fs::path home = dir_.path() / "home";
  // The two profiles name different directories, so the path found tells which variable was used.
  const fs::path from_profile = install_directory("from-profile");
  const fs::path from_home = install_directory("from-home");
  write_registry(profile_, registry_naming({path_to_utf8(from_profile)}));
  write_registry(home, registry_naming({path_to_utf8(from_home)}));
  const fs::path name = path_from_utf8(platform::installed_executable_name());

  // A registry path held from call to call, as the loop holds it, follows
  // every change of the variables as a fresh look does.
  RegistryPath held;
  const auto both = [&] {
    const auto fresh = find_installed_vell();
    EXPECT_EQ(find_installed_vell(held), fresh) << "held";
    return fresh;
  };
  EXPECT_EQ(both(), from_profile / name);
  ScopedEnv home_set("HOME", path_to_utf8(home));
  EXPECT_EQ(both(), from_profile / name) << "USERPROFILE first";
  {
    // HOME names a usable registry at this point, so finding nothing shows that an empty value
    // does not fall back to it. The inner scope confines the empty value to this one check.
    ScopedEnv empty("USERPROFILE", "");
    EXPECT_EQ(both(), std::nullopt) << "an empty USERPROFILE is still the profile";
  }
  // Only absence, unlike the empty value above, lets HOME take over.
  ScopedEnv absent("USERPROFILE", std::nullopt);
  EXPECT_EQ(both(), from_home / name);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(both(), std::nullopt);
}

TEST_F(InstalledPluginTest, MalformedRegistryFindsNothing) {
  const std::string good = registry_naming({path_to_utf8(install_directory("install"))});
  // One text has a stray brace after the document, the other a byte-order mark before it. Both
  // contain the good registry whole, so a lenient parser would still find the executable.
  for (const std::string& text : {good + "\n}", "\xEF\xBB\xBF" + good}) {
    write_registry(profile_, text);
    EXPECT_EQ(find_installed_vell(), std::nullopt) << text.substr(0, 8);
  }
  // Proves that the installation is in order and that the added characters alone caused the
  // refusals.
  write_registry(profile_, good + "\n");
  EXPECT_NE(find_installed_vell(), std::nullopt) << "the same document without the fault";
}

// Other spellings of `directory` that name it on this system.
std::vector<std::string> spellings_of(const fs::path& directory) {
  const std::string native = path_to_utf8(directory);
  std::string forward = native;
  // On POSIX a path without backslashes stays as it was, and the list then just holds the same
  // spelling twice.
  std::ranges::replace(forward, '\\', '/');
  std::string upper = native;
  // The unsigned parameter matters: toupper is undefined for negative values, which bytes above
  // 0x7F would be where char is signed.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The third spelling adds empty and "." components. The last goes through "sub", which the
  // caller must have created, or ".." has nothing to step back from.
  std::vector<std::string> spellings{native, forward, native + "//.//",
                                     path_to_utf8(directory / "sub" / "..")};
  if (fs::exists(path_from_utf8(upper))) spellings.push_back(upper);  // where names ignore letter case
  return spellings;
}

// The running executable's own directory, under other spellings, is no
// handoff target. Seen from a copy of test_child installed as the plugin.
TEST_F(InstalledPluginTest, RunningExecutableIsNoHandoffTarget) {
  const auto self = platform::current_executable();
  ASSERT_TRUE(self);
  // The helper program is expected beside this test's executable and shares its extension.
  const fs::path source =
      self->parent_path() / (self->extension() == ".exe" ? "test_child.exe" : "test_child");
  const fs::path installed = dir_.path() / "install";
  fs::create_directories(installed / "sub");
  const fs::path program = installed / path_from_utf8(platform::installed_executable_name());
  // The copy runs from the install directory under the installed name, so inside the child the
  // registry's executable is the running one.
  fs::copy_file(source, program);
  const fs::path other = install_directory("other");
  const fs::path report = dir_.path() / "target.json";

  const auto target_seen = [&](const std::string& install_path) {
    write_registry(profile_, registry_naming({install_path}));
    // Removes the previous answer, so a child that writes nothing cannot pass on an old report.
    fs::remove(report);
    const auto status = spawn_and_wait(program, {"handoff-target", path_to_utf8(report)}, {});
    EXPECT_EQ(status, 0) << (status ? "" : status.error());
    // With exceptions off, text that is not JSON becomes a discarded value. It equals neither null
    // nor a string, so the test fails with a message instead of throwing.
    return json::parse(testing::read_text(report), nullptr, false);
  };
  for (const auto& spelling : spellings_of(installed)) {
    // A JSON null is the child's way of saying that it found no target.
    EXPECT_EQ(target_seen(spelling), json(nullptr)) << spelling;
  }
  // The counterpart to the loop: the same child names a target once the registry points elsewhere,
  // so the nulls above were real answers.
  const json found = target_seen(path_to_utf8(other));
  ASSERT_TRUE(found.is_string()) << found.dump();
  // The child may spell the path differently, so the two are compared as paths and not as text.
  EXPECT_TRUE(same_path(path_from_utf8(found.get<std::string>()),
                        other / path_from_utf8(platform::installed_executable_name())));
}

TEST(SamePath, EqualComponentsNeedNoFileSystem) {
  // True where the backslash is a separator. On POSIX "a\\b" is a single file name, so the last
  // case expects a different answer there.
  const bool backslash_separates = fs::path("a\\b").filename() == "b";
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // None of these paths is meant to exist, so a match must come from comparing components:
  // repeated slashes, "." and a trailing slash drop out. ".." does not, because after a symbolic
  // link it may lead somewhere other than the written parent.
  const Case cases[] = {
      {"missing/dir/file", "missing/dir/file", true},
      {"missing/dir/file", "missing//dir///file", true},
      {"missing/dir/file", "missing/./dir/././file", true},
      {"missing/dir/", "missing/dir", true},
      {"/missing/dir", "/missing/dir", true},
      {"/missing/dir", "missing/dir", false},
      {"missing/dir/file", "missing/dir/other", false},
      {"missing/dir/file", "missing/sub/../dir/file",
       false},  // needs the file system, which has no such file
      {"missing\\dir\\file", "missing/dir/file", backslash_separates},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(path_from_utf8(c.a), path_from_utf8(c.b)), c.same) << c.a << " vs " << c.b;
  }
}

TEST(SamePath, ExistingFilesAreComparedByWhatTheyResolveTo) {
  ScopedTempDir dir;
  const fs::path file = dir.path() / "dir" / "file.txt";
  const fs::path other = dir.path() / "dir" / "other.txt";
  write_text(file, "one");
  write_text(other, "two");
  // "sub" must exist for "sub/.." to resolve in the first check.
  fs::create_directories(dir.path() / "sub");

  EXPECT_TRUE(same_path(dir.path() / "sub" / ".." / "dir" / "file.txt", file));
  EXPECT_FALSE(same_path(file, other));
  // One side exists and the other does not, so they cannot be the same file even though they share
  // a parent.
  EXPECT_FALSE(same_path(file, dir.path() / "dir" / "missing.txt"));

  std::string upper = path_to_utf8(file);
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The expected value is worked out on the spot: if the upper-case path does not exist, the
  // answer must be false.
  EXPECT_EQ(same_path(path_from_utf8(upper), file), fs::exists(path_from_utf8(upper)))
      << "another letter case names the file exactly where the file system ignores case";

  // The error_code overload does not throw on a system that refuses symbolic links, as Windows may
  // without the needed privilege; the link check is then left out.
  std::error_code no_links;
  fs::create_symlink(file, dir.path() / "link.txt", no_links);
  if (!no_links) {
    EXPECT_TRUE(same_path(dir.path() / "link.txt", file));
  }
}

}  // namespace
}  // namespace vell
