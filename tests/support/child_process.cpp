#include "support/child_process.hpp"

#include <cstdlib>

#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"

namespace vell::testing {

int run_test_child(const std::string& filter) {
  const auto self = platform::current_executable();
  if (!self) return -1;
  std::string command =
      "\"" + path_to_utf8(*self) + "\" --gtest_also_run_disabled_tests --gtest_filter=" + filter;
#ifdef _WIN32
  // cmd.exe drops the outer pair of quotes of a /c command line.
  command = "\"" + command + " >NUL\"";
#else
  command += " >/dev/null";
#endif
  return std::system(command.c_str());
}

}  // namespace vell::testing
