/*
 * Gives tests a scratch directory and environment changes that last as long as the objects holding
 * them, and reads and writes whole files as bytes. ScopedTempHome joins the two by pointing
 * QUV_HOME into its own scratch directory. The environment belongs to the whole process, so nested
 * ScopedEnv objects for one name must end in reverse order to bring back the first value.
 */
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "common/platform/env.hpp"
#include "common/platform/process.hpp"
#include "common/text/utf8.hpp"

namespace vell::testing {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() {
  // The counter keeps names apart when two directories are made within one clock tick; the process
  // id does so between test processes running at once.
  static std::atomic<int> counter{0};
  const auto nanos = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::string name = "vell-test-" + std::to_string(platform::current_pid()) + "-" +
                           std::to_string(nanos) + "-" + std::to_string(counter++);
  path_ = fs::temp_directory_path() / name;
  fs::create_directories(path_);
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::get_env(name_)) {
  const bool done = value ? platform::set_env(name_, *value) : platform::unset_env(name_);
  if (!done) ADD_FAILURE() << "cannot set " << name_;
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    (void)platform::set_env(name_, *old_);
  } else {
    (void)platform::unset_env(name_);
  }
}

// Uses `dir_`, which must therefore be constructed before `quv_home_`. The `quv` directory itself
// is not created here.
ScopedTempHome::ScopedTempHome() : quv_home_("QUV_HOME", path_to_utf8(dir_.path() / "quv")) {}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace vell::testing
