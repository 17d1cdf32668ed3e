// A home that is not ours alone. A directory of the home that another user
// owns or may write to is refused with a message that names it and the way
// to mend it (another user made it first: the test, run as root, drops a
// child to `nobody` to do so). A link planted anywhere in the home leads
// no write, truncation or deletion out of it, whatever the listener, a
// sender and the alarm command do there.

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <map>

#include "common/vellery/home.hpp"
#include "stress/stress_support.hpp"

namespace vell::stress {
namespace {

#ifndef _WIN32

namespace fs = std::filesystem;
using testing::ChildStream;

constexpr uid_t kNobody = 65534;
const std::string kAgent = "agent";

// Makes the directory as `nobody`, open to everyone, in a child process.
bool make_directory_as_nobody(const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
    ::_exit(dropped && ::mkdir(path.c_str(), 0777) == 0 && ::chmod(path.c_str(), 0777) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class Doubt { made_by_nobody, owned_by_nobody, open_to_all, open_to_group };

// The commands that use the directory: the listener, a sender, the alarm command.
enum Uses { kListener = 1, kSender = 2, kAlarm = 4, kAll = 7 };

struct RefusedCase {
  const char* name;
  const char* directory;  // under the scratch directory; "quv" is the home
  Doubt doubt;
  const char* mend;  // what the message tells to do
  int uses;
};

class RefusedHome : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedHome, IsNamedWithItsMendAndLeftAsItWas) {
  const RefusedCase& c = GetParam();
  const bool needs_root = c.doubt == Doubt::made_by_nobody || c.doubt == Doubt::owned_by_nobody;
  if (needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can make a directory another user's";
  StressHome home;
  const fs::path doubtful = home.root() / c.directory;
  // Everything above the doubtful directory is ours and private.
  for (fs::path step = doubtful.parent_path(); step != home.root(); step = step.parent_path()) {
    fs::create_directories(step);
    fs::permissions(step, fs::perms::owner_all, fs::perm_options::replace);
  }
  switch (c.doubt) {
    case Doubt::made_by_nobody:
      ASSERT_EQ(::chmod(doubtful.parent_path().c_str(), 0777), 0);
      ASSERT_TRUE(make_directory_as_nobody(doubtful));
      ASSERT_EQ(::chmod(doubtful.parent_path().c_str(), 0700), 0);
      break;
    case Doubt::owned_by_nobody:
      fs::create_directory(doubtful);
      ASSERT_EQ(::chown(doubtful.c_str(), kNobody, kNobody), 0);
      break;
    case Doubt::open_to_all:
    case Doubt::open_to_group:
      fs::create_directory(doubtful);
      ASSERT_EQ(::chmod(doubtful.c_str(), c.doubt == Doubt::open_to_all ? 0777 : 0770), 0);
      break;
  }
  const std::string message = fmt::format("Refusing to use {}: ", display_path(doubtful));

  const std::pair<Uses, std::vector<std::string>> commands[] = {
      {kListener, {"poll", kAgent, "listen"}},
      {kSender, {"send", kAgent, "hello", "--from", "b"}},
      {kAlarm, {"alarm", kAgent, "+1h", "later"}},
  };
  for (const auto& [use, command] : commands) {
    if ((c.uses & use) == 0) continue;
    SCOPED_TRACE(command.front());
    const auto run = home.vell(command);
    EXPECT_EQ(run.status, 1) << run.output << run.error;
    EXPECT_NE(run.error.find(message), std::string::npos) << run.error;
    EXPECT_NE(run.error.find(c.mend), std::string::npos) << run.error;
  }
  // Nothing of ours went into it.
  EXPECT_TRUE(fs::is_empty(doubtful));
}

INSTANTIATE_TEST_SUITE_P(
    Directories, RefusedHome,
    ::testing::Values(RefusedCase{"home_made_by_nobody", "quv", Doubt::made_by_nobody, "remove it", kAll},
                      RefusedCase{"home_open_to_all", "quv", Doubt::open_to_all, "chmod go-w", kAll},
                      RefusedCase{"vellery_open_to_group", "quv/vellery", Doubt::open_to_group, "chmod go-w",
                                  kListener | kSender},
                      RefusedCase{"pulses_owned_by_nobody", "quv/pulses", Doubt::owned_by_nobody, "remove it",
                                  kListener | kAlarm},
                      RefusedCase{"agent_owned_by_nobody", "quv/vellery/agent", Doubt::owned_by_nobody,
                                  "remove it", kListener | kSender}),
    [](const auto& info) { return std::string(info.param.name); });

// Every file outside the home that a planted link could lead to: its
// rights, size and a digest of its content, and the names in the outside
// directories.
std::map<std::string, std::string> snapshot(const fs::path& outside) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) {
    const auto rights = static_cast<int>(entry.symlink_status().permissions());
    const std::string content = entry.is_regular_file() ? testing::read_text(entry.path()) : "";
    seen[entry.path().lexically_relative(outside).string()] = fmt::format(
        "rights {:o}, {} bytes, digest {:x}", rights, content.size(), std::hash<std::string>{}(content));
  }
  return seen;
}

struct LinkCase {
  const char* name;
  const char* link;    // under the home
  const char* target;  // under the outside directory: a file, a directory or nothing yet
};

class PlantedLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(PlantedLink, LeadsNothingOutOfTheHome) {
  const LinkCase& c = GetParam();
  StressHome home;
  const fs::path quv = home.root() / "quv";
  const fs::path outside = home.root() / "outside";
  fs::create_directories(quv);
  fs::create_directories(outside / "dir");
  testing::write_text(outside / "file", "precious");
  testing::write_text(outside / "dir" / "important.msg", "precious");
  for (const fs::path& file : {outside / "file", outside / "dir" / "important.msg"}) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  const fs::path link = quv / c.link;
  fs::create_directories(link.parent_path());
  fs::create_symlink(outside / c.target, link);
  const auto before = snapshot(outside);

  // A message spooled, an alarm set, a listener started (a fresh inbox, its
  // record, markers, the drained message) that takes a live one, then ends.
  (void)home.vell({"send", kAgent, "early", "--from", "b"});
  (void)home.vell({"alarm", kAgent, "+1h", "later"});
  auto listener = home.start_listener(kAgent, {"--fresh"});
  ASSERT_TRUE(listener) << listener.error();
  (void)home.await_waiting(kAgent, *listener);
  (void)home.vell({"send", kAgent, "live", "--from", "b"});
  (void)home.vell({"stop", kAgent});
  (void)listener->wait_for_exit(load_level().slack);

  EXPECT_EQ(snapshot(outside), before) << listener->text(ChildStream::error);
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedLink,
                         ::testing::Values(LinkCase{"record", "vellery/agent/info.json", "file"},
                                           LinkCase{"record_lock", "vellery/agent/info.json.lock", "new"},
                                           LinkCase{"status", "vellery/agent/status", "file"},
                                           LinkCase{"ready", "vellery/agent/ready", "file"},
                                           LinkCase{"waiting_marker", "vellery/agent/.idle-ready", "file"},
                                           LinkCase{"messages_marker", "vellery/agent/.has-messages", "file"},
                                           LinkCase{"inbox", "vellery/agent/inbox", "dir"},
                                           LinkCase{"spool", "vellery/agent/spool.db", "new"},
                                           LinkCase{"spool_log", "vellery/agent/spool.db-wal", "file"},
                                           LinkCase{"registry", "vellery/.registry", "new"},
                                           LinkCase{"pulse_draft", "pulses/agent.json.tmp", "file"},
                                           LinkCase{"agent_directory", "vellery/agent", "dir"},
                                           LinkCase{"vellery", "vellery", "dir"},
                                           LinkCase{"pulses", "pulses", "dir"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The database files are the user's alone, as every other file of the home.
TEST(PrivateStore, SpoolAndRegistryFilesAreReadableByTheUserAlone) {
  StressHome home;
  const auto sent = home.vell({"send", kAgent, "kept", "--from", "b"});
  ASSERT_EQ(sent.status, 0) << sent.error;
  const fs::path vellery = home.root() / "quv" / "vellery";
  for (const fs::path& file : {vellery / ".registry", vellery / kAgent / "spool.db"}) {
    SCOPED_TRACE(file.string());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

#endif

}  // namespace
}  // namespace vell::stress
