// The listener's peak memory (VmHWM) stays within 64 MiB + 3 x the largest
// frame, whatever waits in its spool: drains and prints go in batches
// bounded by bytes. Linux only: the peak is read from /proc.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "common/spool/spool.hpp"
#include "common/text/utf8.hpp"
#include "common/transport/delivery.hpp"
#include "common/transport/frame.hpp"
#include "stress/stress_support.hpp"

namespace vell::stress {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The largest body a frame from "peer" can carry, and the bound on the peak.
constexpr std::size_t kLargeBody = kMaxFrameBytes - 64;
constexpr std::size_t kBoundBytes = 64 * kMiB + 3 * std::size_t{kMaxFrameBytes};

// A listener whose standard output is only counted: the lines would not fit
// in the test's memory. Optionally under an address-space limit.
class CountedListener {
 public:
  CountedListener(const StressHome& home, const std::string& agent, std::optional<rlim_t> address_space)
      : error_file_(home.root() / "listener-error.txt") {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return;
    const testing::ChildOptions options = home.child();
    const std::string program = path_to_utf8(testing::vell_executable());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_ends[1], STDOUT_FILENO);
      const int error = ::open(error_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (error >= 0) ::dup2(error, STDERR_FILENO);
      ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
      for (const auto& [name, value] : options.environment) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
      if (::chdir(options.directory.c_str()) != 0) ::_exit(126);
      if (address_space) {
        const rlimit limit{*address_space, *address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      }
      ::execl(program.c_str(), program.c_str(), "poll", agent.c_str(), "listen", "--interval-ms", "100",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_ends[1]);
    reader_ = std::thread([this, fd = pipe_ends[0]] { count_events(fd); });
  }
  CountedListener(const CountedListener&) = delete;
  CountedListener& operator=(const CountedListener&) = delete;
  ~CountedListener() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)wait_for_exit();
    }
    if (reader_.joinable()) reader_.join();
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] std::size_t events() const { return events_; }
  [[nodiscard]] std::string error_text() const { return testing::read_text(error_file_); }
  // The peak resident set so far, in bytes; 0 when it cannot be read.
  [[nodiscard]] std::size_t peak() const { return status_bytes("VmHWM:"); }
  // The address space it has mapped now, in bytes; 0 when it cannot be read.
  [[nodiscard]] std::size_t address_space() const { return status_bytes("VmSize:"); }
  // Limits its address space from now on.
  [[nodiscard]] bool limit_address_space(rlim_t bytes) const {
    const rlimit limit{bytes, bytes};
    return ::prlimit(pid_, RLIMIT_AS, &limit, nullptr) == 0;
  }
  std::optional<int> wait_for_exit() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  // A size field of /proc/<pid>/status ("VmHWM:", "VmSize:"), in bytes.
  [[nodiscard]] std::size_t status_bytes(std::string_view field) const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
  }
  void count_events(int fd) {
    constexpr std::string_view kEnd = "</EVENT>\n";
    std::string window;  // the tail of what came before, for a tag split across reads
    std::vector<char> chunk(1 << 16);
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got <= 0) break;
      window.append(chunk.data(), static_cast<std::size_t>(got));
      for (auto at = window.find(kEnd); at != std::string::npos; at = window.find(kEnd, at + 1)) ++events_;
      window.erase(0, window.size() > kEnd.size() ? window.size() - (kEnd.size() - 1) : 0);
    }
    ::close(fd);
  }

  std::filesystem::path error_file_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<std::size_t> events_{0};
};

void stop(const StressHome& home, const std::string& agent, CountedListener& listener) {
  testing::write_text(home.agent_file(agent, ".stop"), "");
  EXPECT_EQ(listener.wait_for_exit(), 0);
}

TEST(MemoryBound, OneLargestFrameDeliveredLive) {
  const LoadLevel& load = load_level();
  StressHome home;
  const std::string agent = "roomy";
  CountedListener listener(home, agent, std::nullopt);
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(
      eventually([&] { return fs::exists(home.agent_file(agent, ".idle-ready")); }, load.start_limit));

  EXPECT_EQ(deliver_message_with_outcome(agent, "peer", std::string(kLargeBody, 'a')),
            DeliveryOutcome::delivered_live);
  EXPECT_TRUE(eventually([&] { return listener.events() == 1; }, load.settle_limit));
  const std::size_t peak = listener.peak();
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, kBoundBytes) << "peak " << peak / kMiB << " MiB";
  stop(home, agent, listener);
  Figures("memory_one_frame").add("peak_mib", static_cast<long long>(peak / kMiB)).report();
}

// 40 of the largest messages wait in the spool of a busy agent that then
// waits: under a 1 GiB address-space limit all of them print, and a small
// message after them too, within the bound.
TEST(MemoryBound, FortyLargestMessagesSpooledThenDrainedUnderAnAddressSpaceLimit) {
  const LoadLevel& load = load_level();
  StressHome home;
  const std::string agent = "roomy";
  constexpr int kLarge = 40;
  CountedListener listener(home, agent, rlim_t{1} << 30);
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(
      eventually([&] { return fs::exists(home.agent_file(agent, ".idle-ready")); }, load.start_limit));
  fs::remove(home.agent_file(agent, ".idle-ready"));  // busy

  const std::string body(kLargeBody, 'b');
  {
    auto batch = SpoolBatch::begin(agent, home.vellery());  // one commit for all of them
    ASSERT_TRUE(batch);
    for (int n = 0; n < kLarge; ++n) ASSERT_TRUE(batch->insert("peer", body));
    ASSERT_TRUE(batch->commit());
  }
  const auto spooled = Clock::now();
  testing::write_text(home.agent_file(agent, ".idle-ready"), "");
  EXPECT_TRUE(eventually([&] { return listener.events() == kLarge; }, load.settle_limit))
      << listener.events() << " of " << kLarge << " printed";
  const auto drained = Clock::now() - spooled;
  EXPECT_EQ(deliver_message_with_outcome(agent, "peer", "small, after them"),
            DeliveryOutcome::delivered_live);
  EXPECT_TRUE(eventually([&] { return listener.events() == kLarge + 1; }, load.slack));
  const std::size_t peak = listener.peak();
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, kBoundBytes) << "peak " << peak / kMiB << " MiB";
  stop(home, agent, listener);
  EXPECT_TRUE(home.pending_bodies(agent).empty());
  Figures("memory_forty_spooled")
      .add("peak_mib", static_cast<long long>(peak / kMiB))
      .add_seconds("drained_in", drained)
      .report();
}

// Too little address space for even one of the largest messages: the
// listener says so, the messages stay in the spool, and it goes on serving.
TEST(MemoryBound, AMessageThatCannotBeHeldInMemoryIsSaidAndStaysInTheSpool) {
  const LoadLevel& load = load_level();
  StressHome home;
  const std::string agent = "roomy";
  CountedListener listener(home, agent, std::nullopt);
  ASSERT_TRUE(listener.started());
  ASSERT_TRUE(eventually([&] { return fs::exists(home.agent_file(agent, ".idle-ready")); }, load.start_limit))
      << listener.error_text();
  // Room for what the listener already maps and half a message more: a
  // fixed limit would depend on the size of the executable and of the
  // libraries it loads.
  const std::size_t mapped = listener.address_space();
  ASSERT_GT(mapped, 0u);
  ASSERT_TRUE(listener.limit_address_space(mapped + kLargeBody / 2));
  fs::remove(home.agent_file(agent, ".idle-ready"));  // busy

  ASSERT_TRUE(spool_message(agent, "peer", std::string(kLargeBody, 'c'), home.vellery()));
  ASSERT_TRUE(spool_message(agent, "peer", "small, after it", home.vellery()));
  testing::write_text(home.agent_file(agent, ".idle-ready"), "");
  EXPECT_TRUE(eventually(
      [&] { return listener.error_text().find("DRAIN_FAILED:roomy") != std::string::npos; }, load.slack))
      << listener.error_text();
  stop(home, agent, listener);
  EXPECT_EQ(listener.events(), 0u);
  const auto pending = home.spool_rows(agent);
  ASSERT_EQ(pending.size(), 2u);
  for (const auto& row : pending) EXPECT_FALSE(row.delivered);
}

}  // namespace
}  // namespace vell::stress
