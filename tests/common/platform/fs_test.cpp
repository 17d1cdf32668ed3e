/*
 * Exercises file stamps, replacement, reading and writing, directory creation, directory doubts
 * and file locks against the real file system, each test inside its own temporary directory.
 * Results are tested for success before their values are used, with ASSERT where the rest of the
 * test depends on them. Several tests start threads to provoke the overlap they are about: a
 * reader during replacement, rival directory creators, a second lock holder. Expectations about
 * permissions and owners are skipped where Windows file names apply.
 */
#include "common/platform/fs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_home.hpp"

namespace vell::platform {
namespace {

using vell::testing::ScopedTempDir;

// Both contents are three bytes long and may carry the same modification time on a coarse clock,
// so a stamp of size and time alone could miss the change.
TEST(FileStamp, SeesEveryReplacementEvenWithinOneClockTick) {
  ScopedTempDir dir;
  const auto target = dir.path() / "pulse.json";
  const auto temporary = dir.path() / "pulse.json.tmp";
  ASSERT_TRUE(write_file(target, "[1]"));
  const auto first = file_stamp(target);
  ASSERT_TRUE(first);
  // Same size, written at once: only the identity (or a fine-grained time) tells.
  ASSERT_TRUE(write_file(temporary, "[2]"));
  // Target and temporary exist side by side until this call, so the file system cannot have given
  // both the same identity.
  ASSERT_TRUE(replace_file(temporary, target));
  const auto second = file_stamp(target);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(second->size, 3u);
  EXPECT_EQ(file_stamp(target), second) << "an unchanged file keeps its stamp";
  EXPECT_FALSE(file_stamp(dir.path() / "missing"));
}

// The spool tells its file from a replacement by volume and identity alone.
TEST(FileStamp, IdentityFollowsTheFileNotItsNameOrContent) {
  ScopedTempDir dir;
  const auto first = dir.path() / "a";
  const auto other = dir.path() / "b";
  const auto renamed = dir.path() / "c";
  ASSERT_TRUE(write_file(first, "x"));
  ASSERT_TRUE(write_file(other, "x"));
  const auto a = file_stamp(first);
  const auto b = file_stamp(other);
  ASSERT_TRUE(a && b);
  // An identity number is unique only within its volume, so the pair is compared. Size and time
  // are left out, as they may agree for these two files.
  EXPECT_NE(std::pair(a->volume, a->identity), std::pair(b->volume, b->identity))
      << "two files, one identity";
  // Requires write_file to rewrite an existing file in place; writing a new file and renaming it
  // over the old one would change the identity.
  ASSERT_TRUE(write_file(first, "longer"));
  const auto rewritten = file_stamp(first);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(std::pair(rewritten->volume, rewritten->identity), std::pair(a->volume, a->identity))
      << "a file written in place is still the same file";
  ASSERT_TRUE(replace_file(first, renamed));
  const auto moved = file_stamp(renamed);
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::pair(moved->volume, moved->identity), std::pair(a->volume, a->identity))
      << "a renamed file is still the same file";
}

TEST(FileStamp, ModificationTimeHasSubSecondResolution) {
  ScopedTempDir dir;
  const auto path = dir.path() / "f";
  bool fractional = false;
  // A single time may fall on a whole second by chance, so up to five writes are tried and one
  // fractional result is enough. The remainder is the part below a second: 1,500,000,000 ns leaves
  // 500,000,000.
  for (int attempt = 0; attempt < 5 && !fractional; ++attempt) {
    ASSERT_TRUE(write_file(path, "x"));
    fractional = file_stamp(path)->modified_ns % 1'000'000'000 != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_TRUE(fractional) << "modification times are truncated to whole seconds";
}

TEST(ReplaceFile, SucceedsWhileAReaderHoldsTheTargetBriefly) {
  ScopedTempDir dir;
  const auto target = dir.path() / "t";
  ASSERT_TRUE(write_file(target, "old"));
  std::atomic<bool> stop{false};
  // A reader that re-reads the file every millisecond, as a listener
  // watching it might, holding it open only while it reads.
  std::thread reader([&] {
    while (!stop) {
      (void)read_file(target);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Each successful replacement moves t.tmp away, so the next round creates it anew under the same
  // name.
  for (int i = 0; i < 50; ++i) {
    const auto temporary = dir.path() / "t.tmp";
    ASSERT_TRUE(write_file(temporary, "new" + std::to_string(i)));
    const auto replaced = replace_file(temporary, target);
    EXPECT_TRUE(replaced) << (replaced ? "" : replaced.error());
  }
  // The reader loops until it sees this flag; joining first would wait forever.
  stop = true;
  reader.join();
  // The last of the 50 rounds has i = 49, so its content must be what remains.
  EXPECT_EQ(*read_file(target), "new49");
}

TEST(ReadWrite, RoundTripsBytesAndReportsMissingFiles) {
  ScopedTempDir dir;
  // The explicit length keeps the bytes after the NUL, where a plain C string would end after "a".
  // CR LF would expose newline translation, and 0xFF is not valid UTF-8, so the content must be
  // treated as raw bytes.
  const std::string bytes("a\0b\r\n\xFF", 6);
  ASSERT_TRUE(write_file(dir.path() / "f", bytes));
  EXPECT_EQ(*read_file(dir.path() / "f"), bytes);
  // Writing nothing must still truncate the six bytes already there, and an empty file must read
  // as success, unlike the missing one below.
  ASSERT_TRUE(write_file(dir.path() / "f", ""));
  EXPECT_EQ(*read_file(dir.path() / "f"), "");
  const auto missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

// The firing reads the pulse file this way, and the next pass compares the
// stamp with file_stamp's: an unchanged file must not look changed.
TEST(ReadWrite, AStampedReadGivesTheContentAndTheStampOfTheFile) {
  ScopedTempDir dir;
  const auto path = dir.path() / "pulse.json";
  ASSERT_TRUE(write_file(path, "[1]"));
  const auto read = read_file_stamped(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, "[1]");
  // Size, time and identity all have to agree between the two ways of taking a stamp.
  EXPECT_EQ(read->stamp, file_stamp(path));
  const auto missing = read_file_stamped(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST(CreateDirectories, CreatesChainsAcceptsExistingAndRefusesFiles) {
  ScopedTempDir dir;
  const auto nested = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(make_directories(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(make_directories(nested)) << "an existing directory is success";

  ASSERT_TRUE(write_file(dir.path() / "file", "x"));
  // A regular file sits where a parent directory is needed, so no directory can be made below it.
  const auto under_file = make_directories(dir.path() / "file" / "sub");
  ASSERT_FALSE(under_file);
  EXPECT_FALSE(under_file.error().empty());
  EXPECT_FALSE(make_directories(dir.path() / "file")) << "a file in the way is not a directory";
}

// Eight threads race to make the same three levels. A thread may find a level missing and then
// lose its creation to another; that has to count as success, since the directory exists in the
// end.
TEST(CreateDirectories, ConcurrentCreatorsAllSucceed) {
  ScopedTempDir dir;
  const auto nested = dir.path() / "x" / "y" / "z";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!make_directories(nested)) ++failures;
    });
  }
  // The count is final only once every thread has ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

TEST(CreateDirectories, NewDirectoriesArePrivateOnPosix) {
  if (windows_file_names()) GTEST_SKIP() << "Windows has no permission bits";
  ScopedTempDir dir;
  ASSERT_TRUE(make_directories(dir.path() / "p" / "q"));
  // The intermediate directory is checked as well as the last one. Equality with owner_all (mode
  // 0700) rules out any bit for group or others.
  for (const auto* name : {"p", "p/q"}) {
    const auto perms = std::filesystem::status(dir.path() / name).permissions();
    EXPECT_EQ(perms, std::filesystem::perms::owner_all) << name;
  }
}

// Owners and rights are told on POSIX alone; there the doubt is about the
// user it is asked for, who need not be the one running.
TEST(DirectoryDoubt, TellsWhatMakesADirectoryUnfitForTheUserAskedFor) {
  if (windows_file_names()) GTEST_SKIP() << "Windows tells no owners or rights";
  namespace fs = std::filesystem;
  ScopedTempDir dir;
  const fs::path mine = dir.path() / "mine";
  const fs::path open = dir.path() / "open";
  const fs::path link = dir.path() / "link";
  ASSERT_TRUE(make_directories(mine));
  ASSERT_TRUE(make_directories(open));
  fs::permissions(open, fs::perms::group_write, fs::perm_options::add);
  fs::create_directory_symlink(mine, link);
  ASSERT_TRUE(write_file(dir.path() / "file", "x"));
  const DirectoryUser me = directory_user();
  // Any id other than the caller's will do. It is only compared with the owner, so nothing is
  // created under it.
  const DirectoryUser someone_else{me.id + 1};
  // The same path appears with different users and link settings to separate the causes: the link
  // is a doubt in itself when not followed, and when followed the directory behind it is judged,
  // for its owner too.
  const struct {
    fs::path path;
    bool follow_link;
    DirectoryUser user;
    DirectoryDoubt doubt;
  } cases[] = {
      {mine, false, me, DirectoryDoubt::none},
      {mine, false, someone_else, DirectoryDoubt::other_owner},
      {open, false, me, DirectoryDoubt::writable_by_others},
      {dir.path() / "missing", false, me, DirectoryDoubt::missing},
      {dir.path() / "file", false, me, DirectoryDoubt::not_a_directory},
      {link, false, me, DirectoryDoubt::link},
      {link, true, me, DirectoryDoubt::none},
      {link, true, someone_else, DirectoryDoubt::other_owner},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory_doubt(c.path, c.follow_link, c.user), c.doubt)
        << c.path << (c.follow_link ? " followed" : "") << " for user " << c.user.id;
  }
  // The short form must pick the same user as directory_user() for this directory to pass.
  EXPECT_EQ(directory_doubt(mine), DirectoryDoubt::none) << "asked for the effective user";
}

TEST(FileLock, ExcludesASecondHolderInTheSameProcess) {
  ScopedTempDir dir;
  const auto path = dir.path() / "x.lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first);
  std::atomic<bool> acquired{false};
  // The second acquire blocks while the first lock is held, so it needs a thread of its own; on
  // this thread it would never return.
  std::thread other([&] {
    auto second = FileLock::acquire(path);
    acquired = second.has_value();
  });
  // Gives the other thread time to reach the lock. A thread that starts late leaves the flag
  // false, so a slow machine cannot make this check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired) << "the second lock must wait for the first";
  { auto released = std::move(*first); }
  // The moved-to lock was destroyed at the end of its block, which lets the waiting thread go on.
  // Were the lock still held, this join would hang.
  other.join();
  EXPECT_TRUE(acquired);
}

}  // namespace
}  // namespace vell::platform
