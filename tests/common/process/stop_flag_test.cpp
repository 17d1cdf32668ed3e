#include "common/process/stop_flag.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "common/platform/interrupt.hpp"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace vell {
namespace {

using namespace std::chrono_literals;

// The handler stays for the life of the process, so every test shares the
// flag of the first installation, whichever test runs first.
const StopFlag& installed_flag() {
  static const StopFlag flag = [] {
    StopFlag first = new_stop_flag();
    EXPECT_FALSE(first->load());
    install_interrupt_flag(first);
    return first;
  }();
  return flag;
}

// Clears the shared flag so that a test sees only its own interrupts.
const StopFlag& cleared_flag() {
  installed_flag()->store(false);
  return installed_flag();
}

// The system may deliver an event on another thread, a little later.
bool becomes_set(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(InterruptFlag, HandlerSetsTheFlagAndReportsTheEventHandled) {
  const StopFlag& flag = cleared_flag();
  EXPECT_TRUE(platform::simulate_interrupt());
  EXPECT_TRUE(flag->load());
  // Again: the flag stays set and the event is still taken.
  EXPECT_TRUE(platform::simulate_interrupt());
  EXPECT_TRUE(flag->load());
}

TEST(InterruptFlag, HandlerHoldsItsOwnReference) {
  // Ours and the handler's; the listener may drop its copy first.
  EXPECT_GE(installed_flag().use_count(), 2);
}

TEST(InterruptFlag, SecondInstallationChangesNothing) {
  const StopFlag& first = cleared_flag();
  const StopFlag second = new_stop_flag();
  install_interrupt_flag(second);
  EXPECT_EQ(second.use_count(), 1) << "the handler kept a reference to the second flag";
  ASSERT_TRUE(platform::simulate_interrupt());
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
}

std::atomic<int> other_handler_calls{0};
void other_handler() { other_handler_calls.fetch_add(1); }

TEST(InterruptHandler, LaterInstallationIsRefusedAndNotCalled) {
  const StopFlag& flag = cleared_flag();
  EXPECT_FALSE(platform::install_interrupt_handler(&other_handler));
  ASSERT_TRUE(platform::simulate_interrupt());
  EXPECT_EQ(other_handler_calls.load(), 0);
  EXPECT_TRUE(flag->load());
}

TEST(InterruptFlag, SystemInterruptSetsTheFirstFlagAndTheProcessCarriesOn) {
  const StopFlag& flag = cleared_flag();
  const StopFlag second = new_stop_flag();
  install_interrupt_flag(second);
  switch (platform::request_system_interrupt()) {
    case platform::SystemInterrupt::sent: break;
    case platform::SystemInterrupt::no_console:
      GTEST_SKIP() << "no console to send a control event on (standard streams are pipes); "
                      "the handler itself is tested through simulate_interrupt";
    case platform::SystemInterrupt::shared_console:
      GTEST_SKIP() << "the console is shared with other processes, which would receive the event too";
    case platform::SystemInterrupt::refused: FAIL() << "the system refused to send the event";
  }
  EXPECT_TRUE(becomes_set(*flag));
  EXPECT_FALSE(second->load());
  // A second event is taken as well; the process is still here to check.
  flag->store(false);
  ASSERT_EQ(platform::request_system_interrupt(), platform::SystemInterrupt::sent);
  EXPECT_TRUE(becomes_set(*flag));
}

#ifndef _WIN32

struct SignalCase {
  const char* name;
  int signal;
  bool to_thread;  // raise() in this thread, else kill() to the whole process
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class InterruptSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(InterruptSignal, SetsTheFlagInsteadOfEndingTheProcess) {
  const StopFlag& flag = cleared_flag();
  for (int round = 0; round < 2; ++round) {
    flag->store(false);
    if (GetParam().to_thread) {
      ASSERT_EQ(std::raise(GetParam().signal), 0);
    } else {
      ASSERT_EQ(::kill(::getpid(), GetParam().signal), 0);
    }
    EXPECT_TRUE(becomes_set(*flag)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptSignal,
                         ::testing::Values(SignalCase{"RaisedSigint", SIGINT, true},
                                           SignalCase{"Sigint", SIGINT, false},
                                           SignalCase{"Sigterm", SIGTERM, false},
                                           SignalCase{"Sighup", SIGHUP, false}),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace
}  // namespace vell
