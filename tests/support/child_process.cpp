#include "support/child_process.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>

#include "common/platform/process.hpp"
#include "support/listener_process.hpp"

namespace vell::testing {

int run_test_child(const std::string& filter) {
  const auto self = platform::current_executable();
  if (!self) return -1;
  // No case of ours runs this long; the limit only keeps a hung child from
  // holding the run for ever.
  constexpr std::chrono::minutes kLimit(10);
  const CompletedRun run =
      run_to_end(*self, {"--gtest_also_run_disabled_tests", "--gtest_filter=" + filter},
                 ChildOptions{.environment = {}, .directory = std::filesystem::current_path()}, kLimit);
  // What the child said about a failure belongs in this test's own log.
  std::cerr << run.error;
  return run.status.value_or(-1);
}

}  // namespace vell::testing
