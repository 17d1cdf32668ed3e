#pragma once
// Test fixtures: a scratch directory, and a scratch home that QUV_HOME
// points at for the life of the object.

#include <filesystem>
#include <optional>
#include <string>

namespace vell::testing {

// A fresh, empty directory under the system's temporary directory, removed
// with everything in it on destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or removes it, given nothing) and puts the
// old value back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A scratch directory with QUV_HOME set to its "quv" subdirectory.
class ScopedTempHome {
 public:
  ScopedTempHome();
  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path home() const { return dir_.path() / "quv"; }

 private:
  ScopedTempDir dir_;
  ScopedEnv quv_home_;
};

// Reads a whole file, or "" when it cannot be read.
[[nodiscard]] std::string read_text(const std::filesystem::path& path);
// Writes a whole file, creating its parent directories.
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace vell::testing
