#pragma once
// Runs this test executable again as a child process, restricted to one
// test case, for tests that need a second process.

#include <string>

namespace vell::testing {

// Runs the current executable with --gtest_filter=<filter> (disabled tests
// included), its standard output discarded and its standard error copied
// to ours, and waits for it; returns its exit status, or -1.
int run_test_child(const std::string& filter);

}  // namespace vell::testing
